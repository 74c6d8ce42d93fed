// Drawing goes into the back buffer only; swap_buffers shows a finished
// frame, whose pixels the back buffer keeps for the display's next one.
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

// A word of marks at a time: a line across the screen spans every block.
void row_marks_add(row_marks &marks, uint32_t first, uint32_t end)
{
    uint32_t first_block = first / backbuffer_block_bytes;
    uint32_t last_block = (end - 1) / backbuffer_block_bytes;
    if (last_block >= MARK_BLOCKS)
        last_block = MARK_BLOCKS - 1;
    if (first_block <= last_block)
        bits_set(marks.words, first_block, last_block);
}

row_marks live_marks[MARKED_ROWS], changed_marks[MARKED_ROWS], foreign_marks[MARKED_ROWS];
row_set live_rows, changed_rows, foreign_rows;
store_gate backbuffer_gate;

// The display task's thread, whose stores the frame keeps to live blocks
// while it draws (from its frame_begin to its swap). At the start, after
// clear_screen and after a swap that showed no retained frame, the back
// buffer is black and every block live: the next frame is drawn whole,
// whatever its bands. Until a frame was shown whole (at the start, after a
// frame was dropped, in a mode whose marks are not read), the screen may
// hold anything, and the next swap shows it whole.
static lua_State *display_thread;
static bool frame_drawing;
static bool every_block_live;
// A frame cleared while it was drawn (clear_screen, another thread's swap)
// holds only what the display drew after: the next one is drawn whole.
static bool frame_cleared;
static bool screen_follows_marks;

// Marks hold for every store where pixels are whole words in whole-word
// rows, and every row has its marks.
static bool marks_trusted;

static uint32_t buffer_rows(void)
{
    return framebuffer_size / vbe_mode_info.bytes_per_scan_line;
}

void backbuffer_clear(void)
{
    memset(backbuffer, 0, framebuffer_size);
    memset(backbuffer_marks, 0, sizeof backbuffer_marks);
    memset(changed_marks, 0, sizeof changed_marks);
    memset(foreign_marks, 0, sizeof foreign_marks);
    memset(live_marks, 0xff, sizeof live_marks);
    memset(&changed_rows, 0, sizeof changed_rows);
    memset(&foreign_rows, 0, sizeof foreign_rows);
    memset(&live_rows, 0xff, sizeof live_rows);
    uint32_t per_block = (vbe_mode_info.bytes_per_scan_line + MARK_BLOCKS - 1) / MARK_BLOCKS;
    backbuffer_block_bytes = (per_block + PIXEL_BYTES - 1) / PIXEL_BYTES * PIXEL_BYTES;
    if (backbuffer_block_bytes == 0)
        backbuffer_block_bytes = PIXEL_BYTES;
    marks_trusted = backbuffer_bytes_per_pixel() == PIXEL_BYTES
                    && vbe_mode_info.bytes_per_scan_line % PIXEL_BYTES == 0
                    && buffer_rows() <= MARKED_ROWS;
    screen_follows_marks = false;
    every_block_live = true;
    display_thread = nullptr;
    frame_drawing = frame_cleared = false;
}

void stores_begin(lua_State *L)
{
    if (!marks_trusted)
        backbuffer_gate = store_gate::every_block;
    else if (L == display_thread && frame_drawing)
        backbuffer_gate = every_block_live ? store_gate::every_block : store_gate::live_blocks;
    else
        backbuffer_gate = store_gate::foreign;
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

// A run of a few blocks (the border's, say) is cleared or copied word by
// word, since a call would cost more than the loop; whole words of 64 bits
// where the run allows.
constexpr uint32_t SHORT_RUN_BYTES = 64;

static void bytes_clear(uint32_t first, uint32_t length)
{
    uint8_t *at = backbuffer + first;
    if (length <= SHORT_RUN_BYTES && ((first | length) & (sizeof(uint64_t) - 1)) == 0) {
        for (uint32_t i = 0; i < length; i += sizeof(uint64_t))
            *(uint64_t *)(at + i) = 0;
    } else if (length <= SHORT_RUN_BYTES && ((first | length) & (sizeof(uint32_t) - 1)) == 0) {
        for (uint32_t i = 0; i < length; i += sizeof(uint32_t))
            *(uint32_t *)(at + i) = 0;
    } else {
        memset(at, 0, length);
    }
}

// Black again in the blocks of a row that a store reached: they change.
static void blocks_clear(uint32_t row, const row_marks &blocks)
{
    row_marks &stored = backbuffer_marks[row];
    row_marks dirty;
    for (uint32_t i = 0; i < MARK_BLOCKS / MARK_WORD_BITS; i++) {
        dirty.words[i] = blocks.words[i] & stored.words[i];
        stored.words[i] &= ~blocks.words[i];
    }
    if (!row_marks_any(dirty))
        return;
    marked_runs(row, dirty, [](uint32_t first, uint32_t length) { bytes_clear(first, length); });
    row_marks_merge(changed_marks[row], dirty);
    row_set_add(changed_rows, row);
}

// Those of blocks of a row that are not live, black; then all of them live.
static void blocks_go_live(uint32_t row, const row_marks &blocks)
{
    row_marks &live = live_marks[row];
    row_marks dead;
    for (uint32_t i = 0; i < MARK_BLOCKS / MARK_WORD_BITS; i++)
        dead.words[i] = blocks.words[i] & ~live.words[i];
    if (row_marks_any(dead))
        blocks_clear(row, dead);
    row_marks_merge(live, blocks);
    row_set_add(live_rows, row);
}

static const row_marks EVERY_BLOCK = {{~0ull, ~0ull}};

static void every_row_go_live(void)
{
    for (uint32_t row = 0; row < buffer_rows(); row++)
        blocks_go_live(row, EVERY_BLOCK);
    every_block_live = true;
}

// Black everywhere, every block live: what the next store lands on starts
// from black, as after a clear.
static void every_row_clear(void)
{
    frame_cleared = frame_cleared || frame_drawing;
    for (uint32_t row = 0; row < buffer_rows(); row++) {
        blocks_clear(row, EVERY_BLOCK);
        live_marks[row] = EVERY_BLOCK;
        row_set_add(live_rows, row);
    }
    rows_visit(foreign_rows, 0, MARKED_ROWS, [](uint32_t row) { foreign_marks[row] = {}; });
    foreign_rows = {};
    every_block_live = true;
}

// Before the display's frame_begin its blocks still hold the last frame's
// pixels, which this frame may not draw: a block reached then starts from
// black. Once it began, a block the display leaves alone holds what it
// draws again, which the store's uncovered pixels must show.
void foreign_admit(uint32_t row, const row_marks &blocks)
{
    if (!frame_drawing) {
        blocks_go_live(row, blocks);
    } else {
        row_marks_merge(live_marks[row], blocks);
        row_set_add(live_rows, row);
    }
    row_marks_merge(foreign_marks[row], blocks);
    row_set_add(foreign_rows, row);
}

void foreign_column_admit(uint32_t first_row, uint32_t count, uint32_t block)
{
    uint32_t word = block / MARK_WORD_BITS;
    uint64_t bit = 1ull << (block % MARK_WORD_BITS);
    for (uint32_t row = first_row; row < first_row + count; row++) {
        if ((live_marks[row].words[word] & bit) == 0) {
            if (!frame_drawing && (backbuffer_marks[row].words[word] & bit) != 0) {
                row_marks one = {};
                one.words[word] = bit;
                blocks_clear(row, one);
            }
            live_marks[row].words[word] |= bit;
        }
        foreign_marks[row].words[word] |= bit;
    }
    row_set_add_rows(live_rows, first_row, first_row + count);
    row_set_add_rows(foreign_rows, first_row, first_row + count);
}

// A whole frame: whatever is not live yet starts from black, and every
// block is live. A retained one: so for the blocks of each box. Whole
// where the boxes cannot be trusted: another thread's frame than the last,
// or a second begin in one frame period.
int frame_begin(lua_State *L)
{
    int arguments = lua_gettop(L);
    bool whole = arguments == 0 || frame_drawing || L != display_thread;
    display_thread = L;
    frame_drawing = true;
    if (!marks_trusted)
        return 0;
    if (whole) {
        every_row_go_live();
        return 0;
    }
    if (arguments % BOX_NUMBERS != 0)
        return luaL_error(L, "frame_begin takes boxes of %d numbers", BOX_NUMBERS);
    every_block_live = false;
    lua_Number rows = buffer_rows(), columns = vbe_mode_info.bytes_per_scan_line / PIXEL_BYTES;
    for (int box = 1; box <= arguments; box += BOX_NUMBERS) {
        lua_Number first_row = luaL_checknumber(L, box), last_row = luaL_checknumber(L, box + 1);
        lua_Number first_x = luaL_checknumber(L, box + 2), last_x = luaL_checknumber(L, box + 3);
        first_row = first_row < 0 ? 0 : first_row;
        last_row = last_row > rows - 1 ? rows - 1 : last_row;
        first_x = first_x < 0 ? 0 : first_x;
        last_x = last_x > columns - 1 ? columns - 1 : last_x;
        if (!(first_x <= last_x))
            continue;
        row_marks blocks = {};
        row_marks_add(blocks, (uint32_t)first_x * PIXEL_BYTES, ((uint32_t)last_x + 1) * PIXEL_BYTES);
        for (lua_Number row = first_row; row <= last_row; row = row + 1)
            blocks_go_live((uint32_t)row, blocks);
    }
    return 0;
}

// The display's failure path: black, and the next frame whole.
int clear_screen(lua_State *)
{
    if (marks_trusted)
        every_row_clear();
    else
        memset(backbuffer, 0, framebuffer_size);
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
    stores_begin(L);
    uint32_t offset = pixel_offset(vbe_mode_info.bytes_per_scan_line, backbuffer_bytes_per_pixel(), x, y);
    if (!backbuffer_pixel_store(offset, pixel_value(r, g, b)))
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

// Bytes first to first + length - 1 of the back buffer onto the screen; a
// short run word by word (see bytes_clear).
template <typename Word>
static void words_copy(uint8_t *to, const uint8_t *from, uint32_t length)
{
    Word *into = (Word *)to;
    const Word *out = (const Word *)from;
    for (uint32_t i = 0; i < length / sizeof(Word); i++)
        into[i] = out[i];
}

static void screen_copy(uint32_t first, uint32_t length)
{
    uint8_t *screen = (uint8_t *)(uintptr_t)framebuffer + first, *back = backbuffer + first;
    if (length <= SHORT_RUN_BYTES && ((first | length) & (sizeof(uint64_t) - 1)) == 0)
        words_copy<uint64_t>(screen, back, length);
    else if (length <= SHORT_RUN_BYTES && ((first | length) & (sizeof(uint32_t) - 1)) == 0)
        words_copy<uint32_t>(screen, back, length);
    else
        memcpy(screen, back, length);
}

static void screen_copy_converted(uint32_t first, uint32_t length)
{
    pixels_convert((uint32_t *)((uint8_t *)(uintptr_t)framebuffer + first),
                   (const uint32_t *)(backbuffer + first), length / sizeof(uint32_t),
                   framebuffer_channels);
}

// The usual channel order is copied; another (only a framebuffer tag can
// describe one, always of 32-bit pixels and a pitch of whole words) is
// converted word by word.
static void screen_show(uint32_t first, uint32_t length)
{
    if (same_channels(framebuffer_channels, BACKBUFFER_CHANNELS))
        screen_copy(first, length);
    else
        screen_copy_converted(first, length);
}

// The changed blocks onto the screen (show: or not), row by row; then
// none differs. The channel order, tested once, is the same for every run.
template <typename Show>
static void changed_rows_show(Show show)
{
    rows_visit(changed_rows, 0, buffer_rows(), [&](uint32_t row) {
        marked_runs(row, changed_marks[row], show);
        changed_marks[row] = {};
        changed_rows.words[row / MARK_WORD_BITS] &= ~(1ull << (row % MARK_WORD_BITS));
    });
}

static void changed_show(bool show)
{
    if (!show)
        changed_rows_show([](uint32_t, uint32_t) {});
    else if (same_channels(framebuffer_channels, BACKBUFFER_CHANNELS))
        changed_rows_show([](uint32_t first, uint32_t length) { screen_copy(first, length); });
    else
        changed_rows_show(
            [](uint32_t first, uint32_t length) { screen_copy_converted(first, length); });
}

// The display's own swap of a frame it drew: the back buffer keeps it for
// the next, but for the blocks other threads stored into, which start from
// black and live. Any other swap, or one whose frame was dropped, shows
// what the back buffer holds (the blocks the display has not reached yet,
// if it is drawing, hold the last frame's pixels), then clears it all.
static void frame_end(bool display_swap)
{
    if (display_swap && screen_follows_marks && !frame_cleared) {
        row_set visited;
        for (uint32_t i = 0; i < MARKED_ROWS / MARK_WORD_BITS; i++)
            visited.words[i] = live_rows.words[i] | foreign_rows.words[i];
        rows_visit(visited, 0, buffer_rows(), [](uint32_t row) {
            row_marks &foreign = foreign_marks[row];
            uint64_t bit = 1ull << (row % MARK_WORD_BITS);
            live_rows.words[row / MARK_WORD_BITS] &= ~bit;
            foreign_rows.words[row / MARK_WORD_BITS] &= ~bit;
            if (row_marks_any(foreign)) {
                blocks_clear(row, foreign);
                live_rows.words[row / MARK_WORD_BITS] |= bit;
            }
            live_marks[row] = foreign;
            foreign = {};
        });
        every_block_live = false;
    } else {
        every_row_clear();
    }
    if (display_swap) {
        frame_drawing = false;
        frame_cleared = false;
    }
}

// A mode without a framebuffer address has nowhere to show the frame; it is
// dropped. In a mode whose marks are not read, each frame is shown whole
// and the next starts from black.
int swap_buffers(lua_State *L)
{
    if (!marks_trusted) {
        if (framebuffer != 0)
            screen_show(0, framebuffer_size);
        memset(backbuffer, 0, framebuffer_size);
        frame_drawing = false;
        return 0;
    }
    bool display_swap = L == display_thread && frame_drawing;
    if (!frame_drawing)
        every_row_go_live();
    if (framebuffer == 0) {
        screen_follows_marks = false;
        changed_show(false);
    } else if (!screen_follows_marks) {
        screen_show(0, framebuffer_size);
        screen_follows_marks = true;
        changed_show(false);
    } else {
        changed_show(true);
    }
    frame_end(display_swap);
    return 0;
}
