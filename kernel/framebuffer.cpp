// Drawing goes into the back buffer only; swap_buffers shows a finished
// frame and starts the next one from black.
#include <string.h>

#include "boot_info.h"
#include "convert.h"
#include "framebuffer.h"
#include "machine.h"

constexpr uint32_t PIXEL_BYTES = 4;  // blue, green, red, 0
constexpr uint32_t BITS_PER_BYTE = 8;

extern "C" {
uint8_t *backbuffer;
uint32_t framebuffer_size;
}

// There is no test against the width or height: only the whole buffer
// bounds a pixel, and a wrapped (negative) offset falls outside it.
bool pixel_store(uint8_t *buffer, uint32_t size, uint32_t pitch, uint32_t bytes_per_pixel,
                 int64_t x, int64_t y, int64_t r, int64_t g, int64_t b)
{
    uint32_t offset = bytes_per_pixel * (uint32_t)x + (uint32_t)y * pitch;
    if (size < PIXEL_BYTES || offset > size - PIXEL_BYTES)
        return false;
    buffer[offset] = (uint8_t)b;
    buffer[offset + 1] = (uint8_t)g;
    buffer[offset + 2] = (uint8_t)r;
    buffer[offset + 3] = 0;
    return true;
}

void backbuffer_clear(void)
{
    memset(backbuffer, 0, framebuffer_size);
}

int clear_screen(lua_State *)
{
    backbuffer_clear();
    return 0;
}

int putpixel(lua_State *L)
{
    int64_t x = number_to_int64(number_arg(L, 1));
    int64_t y = number_to_int64(number_arg(L, 2));
    int64_t r = number_to_int64(number_arg(L, 3));
    int64_t g = number_to_int64(number_arg(L, 4));
    int64_t b = number_to_int64(number_arg(L, 5));
    if (!pixel_store(backbuffer, framebuffer_size, vbe_mode_info.bytes_per_scan_line,
                     vbe_mode_info.bits_per_pixel / BITS_PER_BYTE, x, y, r, g, b))
        debug_break();
    return 0;
}

// A mode without a framebuffer address has nowhere to show the frame; it is
// dropped, and the back buffer is cleared all the same so that every frame
// starts from black.
int swap_buffers(lua_State *)
{
    if (framebuffer != 0)
        memcpy((void *)(uintptr_t)framebuffer, backbuffer, framebuffer_size);
    backbuffer_clear();
    return 0;
}
