// The back buffer that Lua draws into, and the copy of it to the screen.
#pragma once

#include <stdint.h>

#include "boot_info.h"
#include "lua.hpp"

constexpr uint32_t PIXEL_BYTES = 4;  // blue, green, red, 0
constexpr uint32_t BITS_PER_BYTE = 8;
constexpr uint32_t COMPONENT_MASK = 0xFF;
constexpr uint32_t RED_SHIFT = 16;
constexpr uint32_t GREEN_SHIFT = 8;

extern "C" {
// The back buffer's bytes (a userdata kept alive by main) and the size of a
// frame in either buffer: y resolution times bytes per scan line.
extern uint8_t *backbuffer;
extern uint32_t framebuffer_size;
}

// A pixel as it is stored: the low 8 bits of each component, in one
// little-endian word of blue, green, red, 0.
constexpr uint32_t pixel_value(uint32_t r, uint32_t g, uint32_t b)
{
    return (r & COMPONENT_MASK) << RED_SHIFT | (g & COMPONENT_MASK) << GREEN_SHIFT
           | (b & COMPONENT_MASK);
}

// Where pixel (x, y) starts: bytes_per_pixel * x + y * pitch, in wrapping
// 32-bit arithmetic.
static inline uint32_t pixel_offset(uint32_t pitch, uint32_t bytes_per_pixel, uint32_t x,
                                    uint32_t y)
{
    return bytes_per_pixel * x + y * pitch;
}

// There is no test against the width or height: only the whole buffer
// bounds a pixel, and a wrapped (negative) offset falls outside it. The sum
// is taken in 64 bits, where it cannot wrap, so one comparison covers all
// four bytes. Returns false, storing nothing, when they are not all inside.
static inline bool pixel_put(uint8_t *buffer, uint32_t size, uint32_t offset, uint32_t pixel)
{
    if ((uint64_t)offset + PIXEL_BYTES > size)
        return false;
    __builtin_memcpy(buffer + offset, &pixel, PIXEL_BYTES);
    return true;
}

// Stores one pixel as blue, green, red, 0 (the low 8 bits of each
// component) at bytes_per_pixel * x + y * pitch, computed in wrapping
// 32-bit arithmetic. Returns false, storing nothing, when those four bytes
// are not all inside the buffer.
bool pixel_store(uint8_t *buffer, uint32_t size, uint32_t pitch, uint32_t bytes_per_pixel,
                 uint32_t x, uint32_t y, uint32_t r, uint32_t g, uint32_t b);

// The back buffer has the framebuffer's layout: its bytes per pixel, and
// vbe_mode_info.bytes_per_scan_line per row.
static inline uint32_t backbuffer_bytes_per_pixel(void)
{
    return vbe_mode_info.bits_per_pixel / BITS_PER_BYTE;
}

// Which parts of the back buffer may hold other than black: each
// row's bytes fall into at most MARK_BLOCKS blocks of backbuffer_block_bytes
// (a whole number of pixels, set at each clear from the pitch), one bit
// each, so that a kept image may be copied whole, black and all, wherever
// it meets only black. Rows from MARKED_ROWS on are never taken for black.
// Every store into the back buffer marks what it reached.
constexpr uint32_t MARK_BLOCKS = 128;
constexpr uint32_t MARK_WORD_BITS = 64;
constexpr uint32_t MARKED_ROWS = 2048;

// Sets bits first to last of an array of words, a word at a time.
static inline void bits_set(uint64_t *words, uint32_t first, uint32_t last)
{
    uint32_t first_word = first / MARK_WORD_BITS, last_word = last / MARK_WORD_BITS;
    uint64_t from_first = ~0ull << (first % MARK_WORD_BITS);
    uint64_t through_last = ~0ull >> (MARK_WORD_BITS - 1 - last % MARK_WORD_BITS);
    if (first_word == last_word) {
        words[first_word] |= from_first & through_last;
        return;
    }
    words[first_word] |= from_first;
    for (uint32_t i = first_word + 1; i < last_word; i++)
        words[i] = ~0ull;
    words[last_word] |= through_last;
}

struct row_marks {
    uint64_t words[MARK_BLOCKS / MARK_WORD_BITS];
};

extern row_marks backbuffer_marks[MARKED_ROWS];
extern uint32_t backbuffer_block_bytes;

// The blocks of bytes first to end - 1 of one row, end > first.
void row_marks_add(row_marks &marks, uint32_t first, uint32_t end);

// Adds the blocks marked in from to into.
static inline void row_marks_merge(row_marks &into, const row_marks &from)
{
    for (uint32_t i = 0; i < MARK_BLOCKS / MARK_WORD_BITS; i++)
        into.words[i] |= from.words[i];
}

// Calls visit(first, end) for each run of marked blocks first to end - 1,
// in order: a few instructions a run, found a word at a time with ctz.
template <typename Visit>
static inline void block_runs(const row_marks &marks, Visit visit)
{
    constexpr uint32_t NO_RUN = MARK_BLOCKS;
    // The first block of a run that reached the end of the word before.
    uint32_t open = NO_RUN;
    for (uint32_t i = 0; i < MARK_BLOCKS / MARK_WORD_BITS; i++) {
        uint32_t base = i * MARK_WORD_BITS;
        uint64_t word = marks.words[i];
        if (open != NO_RUN) {
            if (word == ~0ull)
                continue;
            uint32_t end = (uint32_t)__builtin_ctzll(~word);
            visit(open, base + end);
            open = NO_RUN;
            word &= ~0ull << end;
        }
        while (word != 0) {
            uint32_t first = (uint32_t)__builtin_ctzll(word);
            uint64_t unmarked = ~(word >> first);
            uint32_t length = unmarked == 0 ? MARK_WORD_BITS : (uint32_t)__builtin_ctzll(unmarked);
            if (first + length == MARK_WORD_BITS) {
                open = base + first;
                break;
            }
            visit(base + first, base + first + length);
            word &= ~0ull << (first + length);
        }
    }
    if (open != NO_RUN)
        visit(open, MARK_BLOCKS);
}

// A frame need not start from black. The back buffer keeps the frame on
// the screen, and the display task, which draws the same pixels frame
// after frame where nothing changed, names the boxes that may change: its
// stores land only in their blocks (live blocks). Whatever any other thread
// stores lands at once, and its block turns live; after the swap such a
// block starts from black again, since that drawing need not come back.
// So every swap shows what clearing to black, then every store of the
// frame period in its order, would show. Per block, beside the stored
// marks (backbuffer_marks: the block may hold other than black):
// live_marks (the display's stores land there), changed_marks (the block
// may differ from the screen: the swap copies these) and foreign_marks
// (another thread stored there this frame period).
extern row_marks live_marks[MARKED_ROWS], changed_marks[MARKED_ROWS],
    foreign_marks[MARKED_ROWS];

// One bit a row for each kind of mark, set wherever a mark of that kind is
// (and maybe where none is): a swap visits only the rows that have
// one, not every row of the screen.
struct row_set {
    uint64_t words[MARKED_ROWS / MARK_WORD_BITS];
};

extern row_set live_rows, changed_rows, foreign_rows;

static inline void row_set_add(row_set &rows, uint32_t row)
{
    rows.words[row / MARK_WORD_BITS] |= 1ull << (row % MARK_WORD_BITS);
}

// The bits of rows first to end - 1 in the word of rows from base.
static inline uint64_t row_word_mask(uint32_t base, uint32_t first, uint32_t end)
{
    uint64_t word = ~0ull;
    if (first > base)
        word &= ~0ull << (first - base);
    if (end - base < MARK_WORD_BITS)
        word &= (1ull << (end - base)) - 1;
    return word;
}

// Rows first to end - 1, end <= MARKED_ROWS: a line down a column.
static inline void row_set_add_rows(row_set &rows, uint32_t first, uint32_t end)
{
    for (uint32_t base = first / MARK_WORD_BITS * MARK_WORD_BITS; base < end;
         base += MARK_WORD_BITS)
        rows.words[base / MARK_WORD_BITS] |= row_word_mask(base, first, end);
}

// Calls visit(row) for each row of rows from first to end - 1, in order.
// Each word is read before its rows are visited, which may change the set.
template <typename Visit>
static inline void rows_visit(const row_set &rows, uint32_t first, uint32_t end, Visit visit)
{
    if (end > MARKED_ROWS)
        end = MARKED_ROWS;
    for (uint32_t base = first / MARK_WORD_BITS * MARK_WORD_BITS; base < end;
         base += MARK_WORD_BITS) {
        uint64_t word = rows.words[base / MARK_WORD_BITS] & row_word_mask(base, first, end);
        while (word != 0) {
            visit(base + (uint32_t)__builtin_ctzll(word));
            word &= word - 1;
        }
    }
}

// Where the stores that follow may land: every block (a whole frame, a
// mode whose marks are not read), live blocks only (the display's, in a
// frame that keeps what it drew), or every block, turning them live (any
// other thread's).
enum class store_gate : uint8_t { every_block, live_blocks, foreign };
extern store_gate backbuffer_gate;

// Sets the gate for the stores L makes next. Any Lua code run between
// those and this call could have swapped or begun a frame.
void stores_begin(lua_State *L);

// The slow half of a foreign store's admission (see row_admit).
void foreign_admit(uint32_t row, const row_marks &blocks);

// The same for one block of each of count rows from first_row: a line
// down a column.
void foreign_column_admit(uint32_t first_row, uint32_t count, uint32_t block);

static inline bool row_marks_any(const row_marks &marks)
{
    for (uint32_t i = 0; i < MARK_BLOCKS / MARK_WORD_BITS; i++) {
        if (marks.words[i] != 0)
            return true;
    }
    return false;
}

static inline bool row_marks_same(const row_marks &a, const row_marks &b)
{
    for (uint32_t i = 0; i < MARK_BLOCKS / MARK_WORD_BITS; i++) {
        if (a.words[i] != b.words[i])
            return false;
    }
    return true;
}

static inline bool mark_test(const row_marks &marks, uint32_t block)
{
    return (marks.words[block / MARK_WORD_BITS] >> (block % MARK_WORD_BITS) & 1) != 0;
}

static inline void mark_set(row_marks &marks, uint32_t block)
{
    marks.words[block / MARK_WORD_BITS] |= 1ull << (block % MARK_WORD_BITS);
}

// Which of the blocks of a row a store may reach under the gate, each
// marked changed, and a foreign store's blocks made live (cleared first
// while no frame is being drawn, since those pixels are the last frame's).
// The caller marks what it stored into, once it has.
static inline row_marks row_admit(uint32_t row, const row_marks &blocks)
{
    if (row >= MARKED_ROWS)
        return blocks;
    row_marks admitted = blocks;
    if (backbuffer_gate == store_gate::live_blocks) {
        for (uint32_t i = 0; i < MARK_BLOCKS / MARK_WORD_BITS; i++)
            admitted.words[i] &= live_marks[row].words[i];
    } else if (backbuffer_gate == store_gate::foreign) {
        foreign_admit(row, blocks);
    }
    if (row_marks_any(admitted)) {
        row_marks_merge(changed_marks[row], admitted);
        row_set_add(changed_rows, row);
    }
    return admitted;
}

// The row and block of the pixel at offset, false where no mark holds it.
// Marks are read only where pixels are whole words and the pitch a whole
// number of them (kept images need both), and there a pixel lies in one
// block.
static inline bool pixel_block(uint32_t offset, uint32_t &row, uint32_t &block)
{
    uint32_t pitch = vbe_mode_info.bytes_per_scan_line;
    row = offset / pitch;
    block = (offset - row * pitch) / backbuffer_block_bytes;
    return row < MARKED_ROWS && block < MARK_BLOCKS;
}

// Whether the display's store at offset lands: its block is live.
static inline bool pixel_live(uint32_t offset)
{
    uint32_t row, block;
    return !pixel_block(offset, row, block) || mark_test(live_marks[row], block);
}

// Whether a store into one block of a row lands under the gate, admitted
// as row_admit admits and marked stored.
static inline bool block_admit(uint32_t row, uint32_t block)
{
    row_marks &live = live_marks[row];
    if (backbuffer_gate == store_gate::live_blocks && !mark_test(live, block))
        return false;
    if (backbuffer_gate == store_gate::foreign
        && !(mark_test(live, block) && mark_test(foreign_marks[row], block))) {
        row_marks one = {};
        mark_set(one, block);
        foreign_admit(row, one);
    }
    // A changed mark stands only in a row whose bit is set, so a block
    // marked already needs neither again: a run of stores into one block,
    // the common case, pays for one test.
    row_marks &changed = changed_marks[row];
    if (!mark_test(changed, block)) {
        mark_set(changed, block);
        row_set_add(changed_rows, row);
    }
    mark_set(backbuffer_marks[row], block);
    return true;
}

// Stores one pixel under the gate, marking its block. False, storing
// nothing, where its four bytes are not all inside the back buffer; true
// also where the gate kept it out.
static inline bool backbuffer_pixel_store(uint32_t offset, uint32_t pixel)
{
    if ((uint64_t)offset + PIXEL_BYTES > framebuffer_size)
        return false;
    uint32_t row, block;
    if (!pixel_block(offset, row, block) || block_admit(row, block))
        __builtin_memcpy(backbuffer + offset, &pixel, PIXEL_BYTES);
    return true;
}

// Clears the back buffer to black, and its marks with it.
void backbuffer_clear(void);

// Copies words pixels of the back buffer's order (blue, green, red, 0) to a
// framebuffer whose channels lie at the given positions.
void pixels_convert(uint32_t *to, const uint32_t *from, uint32_t words, channel_positions channels);

// Host functions.
int clear_screen(lua_State *L);
int putpixel(lua_State *L);
int swap_buffers(lua_State *L);
// frame_begin(first_row, last_row, first_x, last_x, ...): the display task
// begins a frame in which only the boxes of pixels given by each four
// numbers change; with none, a whole frame.
constexpr int BOX_NUMBERS = 4;
int frame_begin(lua_State *L);
