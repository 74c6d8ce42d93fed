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

// The marks of the frame on the screen. A swap copies only the blocks that
// this frame or that one stored into, since both are black everywhere else,
// and clears them behind it. Until a frame was shown whole (at the start,
// after a frame was dropped, in a mode whose marks are not read), the
// screen may hold anything, and the next frame is shown whole.
static row_marks shown_marks[MARKED_ROWS];
static bool screen_follows_marks;

// Marks hold for every store where pixels are whole words in whole-word rows.
static bool marks_hold(void)
{
    return backbuffer_bytes_per_pixel() == PIXEL_BYTES
           && vbe_mode_info.bytes_per_scan_line % PIXEL_BYTES == 0;
}

void backbuffer_clear(void)
{
    memset(backbuffer, 0, framebuffer_size);
    memset(backbuffer_marks, 0, sizeof backbuffer_marks);
    uint32_t per_block = (vbe_mode_info.bytes_per_scan_line + MARK_BLOCKS - 1) / MARK_BLOCKS;
    backbuffer_block_bytes = (per_block + PIXEL_BYTES - 1) / PIXEL_BYTES * PIXEL_BYTES;
    if (backbuffer_block_bytes == 0)
        backbuffer_block_bytes = PIXEL_BYTES;
    screen_follows_marks = false;
}

// Calls visit(first, length) for each run of marked blocks of a row, as
// bytes of the buffer: the row's own bytes only.
template <typename Visit>
static void marked_runs(uint32_t row, const row_marks &marks, Visit visit)
{
    uint32_t pitch = vbe_mode_info.bytes_per_scan_line;
    block_runs(marks, [&](uint32_t first, uint32_t end) {
        uint32_t start = first * backbuffer_block_bytes, stop = end * backbuffer_block_bytes;
        if (start < pitch)
            visit(row * pitch + start, (stop < pitch ? stop : pitch) - start);
    });
}

static uint32_t buffer_rows(void)
{
    return framebuffer_size / vbe_mode_info.bytes_per_scan_line;
}

// Only rows of the buffer are ever marked.
static size_t marked_bytes(void)
{
    uint32_t rows = buffer_rows();
    return (rows < MARKED_ROWS ? rows : MARKED_ROWS) * sizeof(row_marks);
}

// Black again wherever a store reached since the last clear; rows past the
// marked ones whole.
static void backbuffer_clear_stored(void)
{
    if (!marks_hold()) {
        backbuffer_clear();
        return;
    }
    uint32_t pitch = vbe_mode_info.bytes_per_scan_line, rows = buffer_rows();
    for (uint32_t row = 0; row < rows; row++) {
        if (row < MARKED_ROWS)
            marked_runs(row, backbuffer_marks[row],
                        [](uint32_t first, uint32_t length) { memset(backbuffer + first, 0, length); });
        else
            memset(backbuffer + row * pitch, 0, pitch);
    }
    memset(backbuffer_marks, 0, marked_bytes());
}

int clear_screen(lua_State *)
{
    backbuffer_clear_stored();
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

// Bytes first to first + length - 1 of the back buffer onto the screen, and
// black again behind. A run of a few blocks (the border's, say) is moved
// word by word, since a call would cost more than the copy; whole words of
// 64 bits where the run allows.
constexpr uint32_t SHORT_RUN_BYTES = 64;

template <typename Word>
static void words_take(uint8_t *to, uint8_t *from, uint32_t length)
{
    Word *into = (Word *)to, *out = (Word *)from;
    for (uint32_t i = 0; i < length / sizeof(Word); i++) {
        into[i] = out[i];
        out[i] = 0;
    }
}

static void screen_take(uint32_t first, uint32_t length)
{
    uint8_t *screen = (uint8_t *)(uintptr_t)framebuffer + first, *back = backbuffer + first;
    if (length <= SHORT_RUN_BYTES && ((first | length) & (sizeof(uint64_t) - 1)) == 0) {
        words_take<uint64_t>(screen, back, length);
    } else if (length <= SHORT_RUN_BYTES && ((first | length) & (sizeof(uint32_t) - 1)) == 0) {
        words_take<uint32_t>(screen, back, length);
    } else {
        memcpy(screen, back, length);
        memset(back, 0, length);
    }
}

static void screen_take_converted(uint32_t first, uint32_t length)
{
    pixels_convert((uint32_t *)((uint8_t *)(uintptr_t)framebuffer + first),
                   (const uint32_t *)(backbuffer + first), length / sizeof(uint32_t),
                   framebuffer_channels);
    memset(backbuffer + first, 0, length);
}

// The runs of blocks that either frame stored into, row by row; rows past
// the marked ones whole. The marks pass to the screen's.
template <typename Take>
static void screen_take_stored(Take take)
{
    uint32_t pitch = vbe_mode_info.bytes_per_scan_line, rows = buffer_rows();
    for (uint32_t row = 0; row < rows; row++) {
        if (row >= MARKED_ROWS) {
            take(row * pitch, pitch);
            continue;
        }
        row_marks &stored = backbuffer_marks[row], &shown = shown_marks[row];
        row_marks either = stored;
        row_marks_merge(either, shown);
        marked_runs(row, either, take);
        shown = stored;
        stored = {};
    }
}

// A mode without a framebuffer address has nowhere to show the frame; it is
// dropped, and the back buffer is cleared all the same so that every frame
// starts from black. The usual channel order is copied; another (only a
// framebuffer tag can describe one, always of 32-bit pixels and a pitch of
// whole words) is converted word by word. Clearing a block that only the
// frame on the screen stored into clears black.
int swap_buffers(lua_State *)
{
    if (framebuffer == 0) {
        screen_follows_marks = false;
        backbuffer_clear_stored();
        return 0;
    }
    bool usual = same_channels(framebuffer_channels, BACKBUFFER_CHANNELS);
    if (!screen_follows_marks) {
        if (usual)
            screen_take(0, framebuffer_size);
        else
            screen_take_converted(0, framebuffer_size);
        screen_follows_marks = marks_hold();
        memcpy(shown_marks, backbuffer_marks, marked_bytes());
        memset(backbuffer_marks, 0, marked_bytes());
    } else if (usual) {
        screen_take_stored([](uint32_t first, uint32_t length) { screen_take(first, length); });
    } else {
        screen_take_stored(
            [](uint32_t first, uint32_t length) { screen_take_converted(first, length); });
    }
    return 0;
}
