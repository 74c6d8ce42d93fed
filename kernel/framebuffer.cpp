// Drawing goes into the back buffer only; swap_buffers shows a finished
// frame and starts the next one from black.
#include <string.h>

#include "boot_info.h"
#include "convert.h"
#include "framebuffer.h"
#include "machine.h"

// Lua's own stack layout, for putpixel's arguments (see there).
extern "C" {
#include "lstate.h"
}

extern "C" {
uint8_t *backbuffer;
uint32_t framebuffer_size;
}

bool pixel_store(uint8_t *buffer, uint32_t size, uint32_t pitch, uint32_t bytes_per_pixel,
                 uint32_t x, uint32_t y, uint32_t r, uint32_t g, uint32_t b)
{
    return pixel_put(buffer, size, pixel_offset(pitch, bytes_per_pixel, x, y),
                     pixel_value(r, g, b));
}

row_marks backbuffer_marks[MARKED_ROWS];
uint32_t backbuffer_block_bytes = PIXEL_BYTES;

void row_marks_add(row_marks &marks, uint32_t first, uint32_t end)
{
    uint32_t last_block = (end - 1) / backbuffer_block_bytes;
    for (uint32_t block = first / backbuffer_block_bytes;
         block <= last_block && block < MARK_BLOCKS; block++)
        marks.words[block / MARK_WORD_BITS] |= 1ull << (block % MARK_WORD_BITS);
}

void backbuffer_clear(void)
{
    memset(backbuffer, 0, framebuffer_size);
    memset(backbuffer_marks, 0, sizeof backbuffer_marks);
    uint32_t per_block = (vbe_mode_info.bytes_per_scan_line + MARK_BLOCKS - 1) / MARK_BLOCKS;
    backbuffer_block_bytes = (per_block + PIXEL_BYTES - 1) / PIXEL_BYTES * PIXEL_BYTES;
    if (backbuffer_block_bytes == 0)
        backbuffer_block_bytes = PIXEL_BYTES;
}

int clear_screen(lua_State *)
{
    backbuffer_clear();
    return 0;
}

// putpixel runs for every pixel of every frame, and drawing passes it plain
// numbers: those are read straight from the call's stack slots, which is
// what lua_tonumber would find there, without its index checks. Anything
// else (a string, a missing argument) takes lua_tonumber's conversion.
static inline lua_Number pixel_arg(lua_State *L, int index)
{
    const TValue *arg = L->ci->func + index;
    if (arg < L->top && ttisnumber(arg))
        return nvalue(arg);
    return number_arg(L, index);
}

// Every use of an argument takes at most its low 32 bits, so each is
// converted straight to those.
int putpixel(lua_State *L)
{
    uint32_t x = number_to_low32(pixel_arg(L, 1));
    uint32_t y = number_to_low32(pixel_arg(L, 2));
    uint32_t r = number_to_low32(pixel_arg(L, 3));
    uint32_t g = number_to_low32(pixel_arg(L, 4));
    uint32_t b = number_to_low32(pixel_arg(L, 5));
    uint32_t pitch = vbe_mode_info.bytes_per_scan_line;
    uint32_t bytes_per_pixel = backbuffer_bytes_per_pixel();
    if (pixel_store(backbuffer, framebuffer_size, pitch, bytes_per_pixel, x, y, r, g, b))
        backbuffer_mark_pixel(pixel_offset(pitch, bytes_per_pixel, x, y));
    else
        debug_break();
    return 0;
}

void pixels_convert(uint32_t *to, const uint32_t *from, uint32_t words, channel_positions channels)
{
    for (uint32_t i = 0; i < words; i++) {
        uint32_t pixel = from[i];
        to[i] = (pixel >> RED_SHIFT & COMPONENT_MASK) << channels.red
                | (pixel >> GREEN_SHIFT & COMPONENT_MASK) << channels.green
                | (pixel & COMPONENT_MASK) << channels.blue;
    }
}

// A mode without a framebuffer address has nowhere to show the frame; it is
// dropped, and the back buffer is cleared all the same so that every frame
// starts from black. The usual channel order is one block copy; another
// (only a framebuffer tag can describe one, always of 32-bit pixels and a
// pitch of whole words) is converted word by word.
int swap_buffers(lua_State *)
{
    if (framebuffer != 0) {
        if (same_channels(framebuffer_channels, BACKBUFFER_CHANNELS))
            memcpy((void *)(uintptr_t)framebuffer, backbuffer, framebuffer_size);
        else
            pixels_convert((uint32_t *)(uintptr_t)framebuffer, (const uint32_t *)backbuffer,
                           framebuffer_size / sizeof(uint32_t), framebuffer_channels);
    }
    backbuffer_clear();
    return 0;
}
