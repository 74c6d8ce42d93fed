// Glyphs, text and lines drawn into the back buffer as the userland's
// drawchar, drawtext, hline and vline draw them through the built-in
// putpixel: the same pixels in the same order, each coordinate computed in
// Lua's arithmetic and truncated as putpixel truncates it, and every pixel
// that misses the back buffer rejected with its own debug_break.
#include <string.h>

#include "boot_info.h"
#include "convert.h"
#include "framebuffer.h"
#include "machine.h"
#include "text.h"

// Lua's own tables, which same_entries reads straight (see there).
extern "C" {
#include "lstate.h"
#include "ltable.h"
#include "lvm.h"
}

constexpr char GLYPH_ROW_END = '\n';
constexpr char GLYPH_LIT = '.';
constexpr char GLYPH_UNLIT = ' ';

// Below this magnitude a whole number plus any glyph column is still exact,
// so the pixel's truncated coordinate is the origin's plus the column.
constexpr lua_Number TWO_POW_52 = 4503599627370496.0;

// One position of the glyph walk, in its order. offset is where the pixel
// lies from the glyph's top left in the back buffer, in the same wrapping
// arithmetic as putpixel's; mask keeps the colour of a lit pixel and
// clears it to black for an unlit one.
struct glyph_pixel {
    uint32_t column, row;
    uint32_t offset;
    uint32_t mask;
};

// A glyph string compiled once: its pixels follow the header in the same
// userdata, which the cache keeps alive. extent is the end of its last
// pixel's bytes counted from the top left without wrapping, so a glyph whose
// origin lies that far inside the buffer needs no test per pixel. The
// runs follow the pixels, then the pixels' values in the colour the glyph
// was last tinted with, in the same order: a run is the pixels side by side
// in one of the glyph's rows, which a kept image paints and marks at once.
struct glyph_form {
    uint32_t count;
    uint64_t extent;
    uint32_t rows, row_bytes;  // the box its pixels lie in, for the marks
    uint32_t run_count;
    bool tinted;
    uint32_t tint;
};

struct glyph_run {
    uint32_t offset, pixels;
    uint32_t row;    // of the glyph
    uint32_t first;  // its first pixel's index
};

static const glyph_pixel *glyph_pixels(const glyph_form *form)
{
    return (const glyph_pixel *)(form + 1);
}

static const glyph_run *glyph_runs(const glyph_form *form)
{
    return (const glyph_run *)(glyph_pixels(form) + form->count);
}

// The glyph's pixel values in colour, worked out once while the colour
// stays the same: a console's text is all in one.
static const uint32_t *glyph_tinted(glyph_form *form, uint32_t colour)
{
    uint32_t *values = (uint32_t *)(glyph_runs(form) + form->run_count);
    if (!form->tinted || form->tint != colour) {
        const glyph_pixel *pixels = glyph_pixels(form);
        for (uint32_t p = 0; p < form->count; p++)
            values[p] = colour & pixels[p].mask;
        form->tinted = true;
        form->tint = colour;
    }
    return values;
}

static bool is_lit_or_unlit(char c)
{
    return c == GLYPH_LIT || c == GLYPH_UNLIT;
}

// Walks the glyph string at index as drawchar's walk does; the new form goes
// into the cache (the routines' first upvalue) keyed by the string itself.
static glyph_form *glyph_compile(lua_State *L, int index)
{
    size_t length;
    const char *glyph = lua_tolstring(L, index, &length);
    uint32_t count = 0, run_count = 0;
    bool in_run = false;
    for (size_t i = 0; i < length; i++) {
        bool drawn = is_lit_or_unlit(glyph[i]);
        count += drawn;
        run_count += drawn && !in_run;
        in_run = glyph[i] == GLYPH_ROW_END ? false : in_run || drawn;
    }
    glyph_form *form = (glyph_form *)lua_newuserdata(
        L, sizeof(glyph_form) + count * (sizeof(glyph_pixel) + sizeof(uint32_t))
               + run_count * sizeof(glyph_run));
    form->count = count;
    form->extent = 0;
    form->rows = form->row_bytes = 0;
    form->run_count = run_count;
    form->tinted = false;
    glyph_pixel *pixel = (glyph_pixel *)(form + 1);
    glyph_run *run = (glyph_run *)(pixel + count) - 1;
    in_run = false;
    uint32_t pitch = vbe_mode_info.bytes_per_scan_line;
    uint32_t bytes_per_pixel = backbuffer_bytes_per_pixel();
    uint32_t column = 0, row = 0;
    for (size_t i = 0; i < length; i++) {
        if (glyph[i] == GLYPH_ROW_END) {
            row++;
            column = 0;
            in_run = false;
        } else if (is_lit_or_unlit(glyph[i])) {
            *pixel = {column, row, bytes_per_pixel * column + row * pitch,
                      glyph[i] == GLYPH_LIT ? ~0u : 0u};
            if (!in_run)
                *++run = {pixel->offset, 0, row, (uint32_t)(pixel - glyph_pixels(form))};
            run->pixels++;
            in_run = true;
            pixel++;
            uint64_t end = (uint64_t)bytes_per_pixel * column + (uint64_t)row * pitch + PIXEL_BYTES;
            if (end > form->extent)
                form->extent = end;
            column++;
            if (row + 1 > form->rows)
                form->rows = row + 1;
            if (bytes_per_pixel * column > form->row_bytes)
                form->row_bytes = bytes_per_pixel * column;
        }
    }
    lua_pushvalue(L, index);
    lua_pushvalue(L, -2);
    lua_rawset(L, lua_upvalueindex(1));
    lua_pop(L, 1);
    return form;
}

static glyph_form *glyph_compiled(lua_State *L, int index)
{
    lua_pushvalue(L, index);
    lua_rawget(L, lua_upvalueindex(1));
    glyph_form *form = (glyph_form *)lua_touserdata(L, -1);
    lua_pop(L, 1);
    return form != nullptr ? form : glyph_compile(L, lua_absindex(L, index));
}

// The last glyph string that each byte of a text found in the font, and
// its form. The third upvalue holds each of those strings, so none is
// collected while it is remembered, and a string found at the same address
// is that very string: the cache is not asked.
struct glyph_memo {
    const char *glyph;
    glyph_form *form;
};

constexpr int BYTE_VALUES = 256;

static glyph_form *glyph_for_byte(lua_State *L, int index, unsigned char byte)
{
    glyph_memo &memo = ((glyph_memo *)lua_touserdata(L, lua_upvalueindex(2)))[byte];
    const char *glyph = lua_tostring(L, index);
    if (memo.glyph != glyph) {
        glyph_form *form = glyph_compiled(L, index);
        lua_pushvalue(L, index);
        lua_rawseti(L, lua_upvalueindex(3), byte + 1);
        memo = {glyph, form};
    }
    return memo.form;
}

static bool is_small_whole(lua_Number v)
{
    return v > -TWO_POW_52 && v < TWO_POW_52 && v == (lua_Number)(int64_t)v;
}

static void pixel_draw(uint32_t offset, uint32_t pixel)
{
    if (!backbuffer_pixel_store(offset, pixel))
        debug_break();
}

static void row_marks_or(uint32_t row, const row_marks &blocks)
{
    if (row < MARKED_ROWS)
        row_marks_merge(backbuffer_marks[row], blocks);
}

// Admits and marks the blocks of one row from first to end - 1; says
// whether the gate admitted all of them, and adds to whether it admitted any.
static bool span_admit(uint32_t row, uint32_t first, uint32_t end, bool &any)
{
    if (row >= MARKED_ROWS) {
        any = true;
        return true;
    }
    row_marks blocks = {};
    row_marks_add(blocks, first, end);
    row_marks admitted = row_admit(row, blocks);
    row_marks_merge(backbuffer_marks[row], admitted);
    any = any || row_marks_any(admitted);
    return row_marks_same(admitted, blocks);
}

// Which part of a store the gate lets through.
enum class admission { all, some, none };

static admission admission_of(bool all, bool any)
{
    return all ? admission::all : any ? admission::some : admission::none;
}

// Admits and marks the rows of bytes that a glyph's box covers from origin,
// each row going on at the next one's start where it passes the pitch.
static admission box_admit(uint32_t origin, uint32_t rows, uint32_t row_bytes)
{
    uint32_t pitch = vbe_mode_info.bytes_per_scan_line;
    uint32_t first_row = origin / pitch;
    uint32_t column = origin - first_row * pitch;
    bool all = true, any = false;
    uint32_t end = column + row_bytes;
    if (end <= pitch && first_row + rows <= MARKED_ROWS) {
        // Every row's bytes fall in the same blocks.
        row_marks blocks = {};
        row_marks_add(blocks, column, end);
        for (uint32_t row = first_row; row < first_row + rows; row++) {
            row_marks admitted = row_admit(row, blocks);
            row_marks_merge(backbuffer_marks[row], admitted);
            if (backbuffer_gate == store_gate::live_blocks) {
                all = all && row_marks_same(admitted, blocks);
                any = any || row_marks_any(admitted);
            }
        }
        return backbuffer_gate == store_gate::live_blocks ? admission_of(all, any)
                                                          : admission::all;
    }
    for (uint32_t row = first_row; row < first_row + rows; row++) {
        all = span_admit(row, column, end < pitch ? end : pitch, any) && all;
        if (end > pitch)
            all = span_admit(row + 1, 0, end - pitch, any) && all;
    }
    return admission_of(all, any);
}

// Coordinates are taken as putpixel takes them, by their low 32 bits.
static uint32_t backbuffer_offset(lua_Number x, lua_Number y)
{
    return pixel_offset(vbe_mode_info.bytes_per_scan_line, backbuffer_bytes_per_pixel(),
                        number_to_low32(x), number_to_low32(y));
}

// At a whole-numbered origin, the usual case, the offsets compiled into
// the glyph apply as they are, and a glyph wholly inside the buffer (the
// console's every glyph) is stored without a test per pixel; anywhere
// else each pixel's coordinates are summed and truncated as the Lua walk
// would.
static void glyph_draw(const glyph_form *form, lua_Number x, lua_Number y, uint32_t colour)
{
    const glyph_pixel *pixels = glyph_pixels(form);
    uint32_t count = form->count;
    if (is_small_whole(x) && is_small_whole(y)) {
        uint32_t origin = backbuffer_offset(x, y);
        if (origin + form->extent <= framebuffer_size) {
            admission admitted = count > 0 ? box_admit(origin, form->rows, form->row_bytes)
                                           : admission::none;
            uint8_t *at = backbuffer + origin;
            for (uint32_t i = 0; admitted != admission::none && i < count; i++) {
                uint32_t pixel = colour & pixels[i].mask;
                if (admitted == admission::all || pixel_live(origin + pixels[i].offset))
                    __builtin_memcpy(at + pixels[i].offset, &pixel, PIXEL_BYTES);
            }
            return;
        }
        for (uint32_t i = 0; i < count; i++)
            pixel_draw(origin + pixels[i].offset, colour & pixels[i].mask);
        return;
    }
    for (uint32_t i = 0; i < count; i++) {
        const glyph_pixel &p = pixels[i];
        pixel_draw(backbuffer_offset(x + p.column, y + p.row), colour & p.mask);
    }
}

static uint32_t colour_arg(lua_State *L, int first)
{
    return pixel_value(number_to_low32(number_arg(L, first)),
                       number_to_low32(number_arg(L, first + 1)),
                       number_to_low32(number_arg(L, first + 2)));
}

// draw_glyph(x, y, glyph, r, g, b): x and y are numbers, glyph a string.
static int draw_glyph(lua_State *L)
{
    const glyph_form *form = glyph_compiled(L, 3);
    lua_Number x = number_arg(L, 1), y = number_arg(L, 2);
    uint32_t colour = colour_arg(L, 4);
    stores_begin(L);
    glyph_draw(form, x, y, colour);
    return 0;
}

// Pushes the font's glyph for one character, as drawchar looks it up, and
// gives its type.
static int glyph_push(lua_State *L, int font_index, const char *character)
{
    lua_pushlstring(L, character, 1);
    lua_gettable(L, font_index);
    return lua_type(L, -1);
}

// Whether looking the font's glyphs up runs no code: a table without a
// metatable.
static bool font_is_plain(lua_State *L, int index)
{
    if (!lua_istable(L, index))
        return false;
    if (!lua_getmetatable(L, index))
        return true;
    lua_pop(L, 1);
    return false;
}

// What a byte's glyph is, as drawchar sees it: a string (a form), nothing,
// or something else, which drawchar handles.
enum class glyph_kind : uint8_t { none, form, other };

// A text's glyphs, looked up in the font at font_index as drawchar looks
// each byte up. A plain table gives a byte the same glyph all through the
// text, so each byte is looked up once. Should a finalizer change the font
// meanwhile, the display's next check of the glyphs drops every image. The
// forms stay in the glyph cache, which keeps every one it made.
struct text_glyphs {
    int font_index;
    bool plain;
    uint64_t looked_up[BYTE_VALUES / MARK_WORD_BITS];
    glyph_kind kinds[BYTE_VALUES];
    glyph_form *forms[BYTE_VALUES];
};

static void text_glyphs_begin(lua_State *L, text_glyphs &glyphs, int font_index)
{
    glyphs.font_index = font_index;
    glyphs.plain = font_is_plain(L, font_index);
    memset(glyphs.looked_up, 0, sizeof glyphs.looked_up);
}

static glyph_kind text_glyph(lua_State *L, text_glyphs &glyphs, const char *character,
                             glyph_form **form)
{
    unsigned char byte = (unsigned char)*character;
    uint64_t bit = 1ull << (byte % MARK_WORD_BITS);
    uint64_t &looked_up = glyphs.looked_up[byte / MARK_WORD_BITS];
    if (!glyphs.plain || (looked_up & bit) == 0) {
        int type = glyph_push(L, glyphs.font_index, character);
        glyphs.kinds[byte] = type == LUA_TSTRING    ? glyph_kind::form
                             : lua_toboolean(L, -1) ? glyph_kind::other
                                                    : glyph_kind::none;
        glyphs.forms[byte] = type == LUA_TSTRING ? glyph_for_byte(L, -1, byte) : nullptr;
        lua_pop(L, 1);
        looked_up |= bit;
    }
    *form = glyphs.forms[byte];
    return glyphs.kinds[byte];
}

// Walks text as drawtext does, with the font at index 4: a cell a byte, a
// newline back to the line's start one line down. Calls place(form,
// offset, y) for each glyph that is a string; stops at a byte whose glyph
// drawchar must handle, or where place says false. Gives the index it
// stopped at (length where it went through), with offset and y there.
template <typename Place>
static size_t text_walk(lua_State *L, const char *text, size_t length, lua_Number cell_width,
                        lua_Number line_height, lua_Number &offset, lua_Number &y, Place place)
{
    text_glyphs glyphs;
    text_glyphs_begin(L, glyphs, 4);
    size_t i = 0;
    for (; i < length; i++) {
        if (text[i] == GLYPH_ROW_END) {
            offset = 0;
            y = y + line_height;
            continue;
        }
        glyph_form *form;
        glyph_kind kind = text_glyph(L, glyphs, text + i, &form);
        if (kind == glyph_kind::other || (kind == glyph_kind::form && !place(form, offset, y)))
            break;
        offset = offset + cell_width;
    }
    return i;
}

// draw_text(x, y, text, font, cell_width, line_height, r, g, b) draws text
// as drawtext does, looking each byte up in font as drawchar does, and
// returns the index of the byte it stopped at, with the horizontal offset
// and y reached there. It stops past the end, or at a byte whose glyph is
// something other than a string or nothing, which is drawchar's to handle.
// The key in the registry under which draw_text keeps its last font.
static char console_font_key;
static const void *console_font;
static text_cell console_cell;

static void console_font_remember(lua_State *L, int index, lua_Number cell_width,
                                  lua_Number line_height)
{
    console_cell = {cell_width, line_height};
    if (lua_topointer(L, index) == console_font)
        return;
    console_font = lua_topointer(L, index);
    lua_pushvalue(L, index);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &console_font_key);
}

bool text_push_console_font(lua_State *L, text_cell &cell)
{
    if (console_font == nullptr)
        return false;
    lua_rawgetp(L, LUA_REGISTRYINDEX, &console_font_key);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    cell = console_cell;
    return true;
}

static int draw_text(lua_State *L)
{
    lua_Number x = number_arg(L, 1);
    lua_Number y = number_arg(L, 2);
    size_t length;
    const char *text = lua_tolstring(L, 3, &length);
    lua_Number cell_width = number_arg(L, 5);
    lua_Number line_height = number_arg(L, 6);
    if (lua_istable(L, 4))
        console_font_remember(L, 4, cell_width, line_height);
    uint32_t colour = colour_arg(L, 7);
    lua_Number offset = 0;
    size_t i = text_walk(L, text, length, cell_width, line_height, offset, y,
                         [&](glyph_form *form, lua_Number at, lua_Number row_y) {
                             stores_begin(L);
                             glyph_draw(form, x + at, row_y, colour);
                             return true;
                         });
    lua_pushnumber(L, (lua_Number)i + 1);
    lua_pushnumber(L, offset);
    lua_pushnumber(L, y);
    return 3;
}

// count pixels down one column from offset. Where they lie inside the
// buffer and its marked rows, each lies in the same block of its row as
// the first, found once.
static void column_draw(uint32_t offset, uint32_t count, uint32_t colour)
{
    uint32_t pitch = vbe_mode_info.bytes_per_scan_line;
    uint32_t row, block;
    if (!pixel_block(offset, row, block) || row + count > MARKED_ROWS
        || (uint64_t)offset + (uint64_t)(count - 1) * pitch + PIXEL_BYTES > framebuffer_size) {
        for (uint32_t i = 0; i < count; i++, offset += pitch)
            pixel_draw(offset, colour);
        return;
    }
    uint32_t word = block / MARK_WORD_BITS;
    uint64_t bit = 1ull << (block % MARK_WORD_BITS);
    uint32_t first_row = row;
    auto store = [&](uint32_t at) {
        changed_marks[at].words[word] |= bit;
        backbuffer_marks[at].words[word] |= bit;
        __builtin_memcpy(backbuffer + offset + (at - first_row) * pitch, &colour, PIXEL_BYTES);
    };
    if (backbuffer_gate == store_gate::live_blocks) {
        // Only a row with a live block can take the display's store: the
        // display's border, outside every box, visits none.
        rows_visit(live_rows, row, row + count, [&](uint32_t at) {
            if ((live_marks[at].words[word] & bit) != 0) {
                store(at);
                row_set_add(changed_rows, at);
            }
        });
        return;
    }
    if (backbuffer_gate == store_gate::foreign)
        foreign_column_admit(row, count, block);
    for (uint32_t at = row; at < row + count; at++)
        store(at);
    row_set_add_rows(changed_rows, row, row + count);
}

// The loop of hline or vline, for i = 0, 1, ... while i <= last - first,
// counted in Lua numbers as Lua's numeric for counts them: the pixels
// (first + i, across) or (across, first + i). first and last are numbers
// with last > first.
static void line_draw(lua_State *L, int first_index, int across_index, bool horizontal)
{
    lua_Number first = number_arg(L, first_index);
    lua_Number across = number_arg(L, across_index);
    lua_Number span = number_arg(L, 3) - first;
    uint32_t colour = colour_arg(L, 4);
    stores_begin(L);
    // A line at whole positions inside one row is admitted and marked
    // block by block, one down a column row by row; any other pixel by
    // pixel.
    uint32_t bytes_per_pixel = backbuffer_bytes_per_pixel();
    uint32_t pitch = vbe_mode_info.bytes_per_scan_line;
    lua_Number rows = vbe_mode_info.y_resolution;
    lua_Number last = first + span;
    lua_Number row = horizontal ? across : first, last_row = horizontal ? across : last;
    lua_Number column = horizontal ? first : across, last_column = horizontal ? last : across;
    bool inside = is_small_whole(first) && is_small_whole(across) && is_small_whole(span)
                  && span >= 0 && row >= 0 && last_row < rows && column >= 0
                  && (last_column + 1) * bytes_per_pixel <= pitch;
    if (!inside) {
        for (lua_Number i = 0; i <= span; i = i + 1) {
            lua_Number along = first + i;
            uint32_t offset = horizontal ? backbuffer_offset(along, across)
                                         : backbuffer_offset(across, along);
            pixel_draw(offset, colour);
        }
        return;
    }
    // Inside, each pixel lies a pixel or a row on from the one before.
    uint32_t offset = backbuffer_offset(column, row);
    uint32_t count = (uint32_t)span + 1;
    if (!horizontal) {
        column_draw(offset, count, colour);
        return;
    }
    uint32_t first_byte = (uint32_t)column * bytes_per_pixel;
    uint32_t end_byte = (uint32_t)(last_column + 1) * bytes_per_pixel;
    bool any = false;
    bool all = span_admit((uint32_t)row, first_byte, end_byte, any);
    if (!any)
        return;
    // Where the last pixel's bytes end inside the buffer, so do all.
    bool within = (uint64_t)offset + (uint64_t)(count - 1) * bytes_per_pixel + PIXEL_BYTES
                  <= framebuffer_size;
    auto pixels_draw = [&](uint32_t from, uint32_t pixels) {
        for (uint32_t i = 0; i < pixels; i++, from += bytes_per_pixel) {
            if (within)
                __builtin_memcpy(backbuffer + from, &colour, PIXEL_BYTES);
            else if (!pixel_put(backbuffer, framebuffer_size, from, colour))
                debug_break();
        }
    };
    if (all) {
        pixels_draw(offset, count);
        return;
    }
    // Some blocks are live: only the pixels in those, run by run. Only the
    // display's gate keeps some out, and only in the marked rows, where
    // pixels are whole words each in one block.
    row_marks admitted = {};
    row_marks_add(admitted, first_byte, end_byte);
    for (uint32_t i = 0; i < MARK_BLOCKS / MARK_WORD_BITS; i++)
        admitted.words[i] &= live_marks[(uint32_t)row].words[i];
    uint32_t row_start = offset - first_byte;
    block_runs(admitted, [&](uint32_t first_block, uint32_t end_block) {
        uint32_t from = first_block * backbuffer_block_bytes, to = end_block * backbuffer_block_bytes;
        from = from > first_byte ? from : first_byte;
        to = to < end_byte ? to : end_byte;
        if (from < to)
            pixels_draw(row_start + from, (to - from) / PIXEL_BYTES);
    });
}

// draw_hline(x1, y, x2, r, g, b)
static int draw_hline(lua_State *L)
{
    line_draw(L, 1, 2, true);
    return 0;
}

// draw_vline(x, y1, y2, r, g, b)
static int draw_vline(lua_State *L)
{
    line_draw(L, 2, 1, false);
    return 0;
}

// draw_rectangle(x, y, width, height, r, g, b, longest): the stores of the
// userland's rectangle, draw_hline(x, y, x + width), draw_hline(x, y +
// height, x + width), draw_vline(x, y, y + height), draw_vline(x + width,
// y, y + height), in that order, and true; false, storing nothing, unless
// all seven are numbers and each line drawn spans at most longest, so
// that the userland's own lines draw it as before. One call where a
// rectangle made four, each with its checks in Lua.
static int draw_rectangle(lua_State *L)
{
    constexpr int ARGUMENTS = 7;
    for (int i = 1; i <= ARGUMENTS; i++) {
        if (lua_type(L, i) != LUA_TNUMBER) {
            lua_pushboolean(L, false);
            return 1;
        }
    }
    lua_Number x = lua_tonumber(L, 1), y = lua_tonumber(L, 2);
    lua_Number right = x + lua_tonumber(L, 3), bottom = y + lua_tonumber(L, 4);
    lua_Number longest = number_arg(L, 8);
    // A line is drawn only where its end lies past its start.
    bool wide = right > x, tall = bottom > y;
    if ((wide && !(right - x <= longest)) || (tall && !(bottom - y <= longest))) {
        lua_pushboolean(L, false);
        return 1;
    }
    // line_draw reads a line's first, across and last from 1 to 3 and its
    // colour from 4.
    lua_remove(L, 4);
    lua_settop(L, 6);
    auto line = [&](lua_Number first, lua_Number across, lua_Number last, bool horizontal) {
        lua_pushnumber(L, first);
        lua_replace(L, 1);
        lua_pushnumber(L, across);
        lua_replace(L, 2);
        lua_pushnumber(L, last);
        lua_replace(L, 3);
        line_draw(L, 1, 2, horizontal);
    };
    if (wide) {
        line(x, y, right, true);
        line(x, bottom, right, true);
    }
    if (tall) {
        line(y, x, bottom, false);
        line(y, right, bottom, false);
    }
    lua_pushboolean(L, true);
    return 1;
}

// A kept image of a text: the pixels that draw_text stores for it, row by
// row of the buffer, each holding the value that the last glyph to reach it
// left there. A row keeps its bytes from its first stored pixel to the end
// of its last, black where no glyph stored, and a bit for each of those
// pixels that says whether one did. Block by block of the buffer's marks,
// where the buffer holds only black the row is copied, black and all;
// elsewhere its stored pixels alone. Each row's bits, then its pixels (to a
// whole number of bit words), follow the rows in their order.
struct image_row {
    uint32_t row;     // in the buffer, as the image was made
    uint32_t column;  // its first byte in that row
    uint32_t pixels;
    row_marks blocks;  // the blocks its bytes fall in
};

struct alignas(uint64_t) text_image {
    uint32_t row_count;
};

static uint32_t bit_words(uint32_t pixels)
{
    return (pixels + MARK_WORD_BITS - 1) / MARK_WORD_BITS;
}

static size_t row_data_bytes(uint32_t pixels)
{
    size_t pixel_bytes = pixels * PIXEL_BYTES;
    return bit_words(pixels) * sizeof(uint64_t)
           + (pixel_bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t) * sizeof(uint64_t);
}

constexpr const char *TEXT_IMAGE = "text image";

// Kept images are for texts a few lines high: the scratch that resolves
// which glyph paints a pixel last spans the text's bytes in the buffer.
constexpr uint64_t LONGEST_IMAGE_SPAN = 256 * 1024;


// Where a glyph of the text stands, as draw_text's walk reaches it: at a
// whole-numbered origin wholly inside the buffer (glyph_draw's fast path)
// or not at all.
static bool image_origin(const glyph_form *form, lua_Number x, lua_Number y, uint32_t *origin)
{
    if (!is_small_whole(x) || !is_small_whole(y))
        return false;
    *origin = backbuffer_offset(x, y);
    return *origin + form->extent <= framebuffer_size;
}

// A glyph of the text as draw_text's walk reaches it: its form and origin.
struct placed_glyph {
    glyph_form *form;
    uint32_t origin;
};

// The text's pixels are painted into a scratch over the span its glyphs
// reach, in the order draw_text stores them, so that each holds what the
// last glyph to reach it left there. Beside it, a bit for each pixel that
// a glyph stored, and for each row of the buffer that the span meets, the
// first and last of those pixels (first > last where none).
struct scratch_row {
    uint32_t first, last;
};

struct image_scratch {
    uint64_t low;  // the span's first byte in the buffer
    uint32_t first_row;
    uint32_t *pixels;
    uint64_t *painted;
    scratch_row *rows;
};

// Marks pixels of the scratch from first on, all in the buffer's row that
// row stands for, as painted.
static inline void scratch_row_mark(image_scratch &scratch, scratch_row &row, uint32_t first,
                                    uint32_t pixels)
{
    uint32_t last = first + pixels - 1;
    row.first = first < row.first ? first : row.first;
    row.last = last > row.last ? last : row.last;
    bits_set(scratch.painted, first, last);
}

// The same for a run from byte from of the buffer, row by row where it goes
// on past the pitch.
static void scratch_mark(image_scratch &scratch, uint32_t pitch, uint64_t from, uint32_t pixels)
{
    uint64_t end = from + (uint64_t)pixels * PIXEL_BYTES;
    while (from < end) {
        uint64_t row = from / pitch;
        uint64_t stop = (row + 1) * pitch < end ? (row + 1) * pitch : end;
        scratch_row_mark(scratch, scratch.rows[row - scratch.first_row],
                         (uint32_t)((from - scratch.low) / PIXEL_BYTES),
                         (uint32_t)((stop - from) / PIXEL_BYTES));
        from = stop;
    }
}

// Paints a glyph's runs into the scratch in its colour's values, and marks
// them. A glyph within its first row's end keeps each of its rows in one of
// the buffer's.
static void scratch_paint(image_scratch &scratch, uint32_t pitch, const placed_glyph &glyph,
                          const uint32_t *values)
{
    const glyph_form *form = glyph.form;
    const glyph_run *runs = glyph_runs(form);
    uint32_t *at = scratch.pixels + (glyph.origin - scratch.low) / PIXEL_BYTES;
    for (uint32_t r = 0; r < form->run_count; r++)
        memcpy(at + runs[r].offset / PIXEL_BYTES, values + runs[r].first,
               runs[r].pixels * PIXEL_BYTES);
    if (glyph.origin % pitch + form->row_bytes > pitch) {
        for (uint32_t r = 0; r < form->run_count; r++)
            scratch_mark(scratch, pitch, glyph.origin + runs[r].offset, runs[r].pixels);
        return;
    }
    uint32_t word = (uint32_t)((glyph.origin - scratch.low) / PIXEL_BYTES);
    scratch_row *rows = scratch.rows + (glyph.origin / pitch - scratch.first_row);
    for (uint32_t r = 0; r < form->run_count; r++)
        scratch_row_mark(scratch, rows[runs[r].row], word + runs[r].offset / PIXEL_BYTES,
                         runs[r].pixels);
}

// Bits first to first + count - 1 of from, as bits 0 on of to; from has a
// word to spare after the one that holds its last bit, which a shifted read
// may take.
static void bits_copy(uint64_t *to, const uint64_t *from, uint32_t first, uint32_t count)
{
    uint32_t shift = first % MARK_WORD_BITS;
    from += first / MARK_WORD_BITS;
    for (uint32_t i = 0; i < bit_words(count); i++)
        to[i] = shift == 0 ? from[i] : from[i] >> shift | from[i + 1] << (MARK_WORD_BITS - shift);
    if (count % MARK_WORD_BITS != 0)
        to[count / MARK_WORD_BITS] &= ~0ull >> (MARK_WORD_BITS - count % MARK_WORD_BITS);
}

// text_image(x, y, text, font, cell_width, line_height, r, g, b): the kept
// image of what draw_text would draw with these arguments, or nil where
// draw_text would leave some of the text to drawchar, a glyph would not lie
// wholly inside the buffer, or the mode's pixels are not whole words.
static int text_image_make(lua_State *L)
{
    lua_Number x = number_arg(L, 1);
    lua_Number y = number_arg(L, 2);
    size_t length;
    const char *text = lua_tolstring(L, 3, &length);
    lua_Number cell_width = number_arg(L, 5);
    lua_Number line_height = number_arg(L, 6);
    uint32_t colour = colour_arg(L, 7);
    uint32_t pitch = vbe_mode_info.bytes_per_scan_line;
    if (text == nullptr || backbuffer_bytes_per_pixel() != PIXEL_BYTES || pitch % PIXEL_BYTES != 0) {
        lua_pushnil(L);
        return 1;
    }
    placed_glyph *placed = (placed_glyph *)lua_newuserdata(L, length * sizeof(placed_glyph));
    size_t glyphs = 0;
    uint64_t low = UINT64_MAX, high = 0;
    lua_Number offset = 0;
    size_t walked = text_walk(L, text, length, cell_width, line_height, offset, y,
                              [&](glyph_form *form, lua_Number at, lua_Number row_y) {
                                  uint32_t origin;
                                  if (!image_origin(form, x + at, row_y, &origin))
                                      return false;
                                  placed[glyphs++] = {form, origin};
                                  low = origin < low ? origin : low;
                                  high = origin + form->extent > high ? origin + form->extent : high;
                                  return true;
                              });
    if (high < low)
        low = high = 0;
    if (walked < length || high - low > LONGEST_IMAGE_SPAN) {
        lua_pushnil(L);
        return 1;
    }
    uint32_t words = (uint32_t)((high - low) / PIXEL_BYTES);
    uint32_t painted_words = words / MARK_WORD_BITS + 2;
    uint32_t span_rows = high > low ? (uint32_t)((high - 1) / pitch - low / pitch + 1) : 0;
    size_t scratch_bytes = (size_t)painted_words * sizeof(uint64_t) + (size_t)words * PIXEL_BYTES;
    uint8_t *scratch_data = (uint8_t *)lua_newuserdata(
        L, scratch_bytes + span_rows * sizeof(scratch_row));
    memset(scratch_data, 0, scratch_bytes);
    image_scratch scratch = {low, (uint32_t)(low / pitch),
                             (uint32_t *)(scratch_data + painted_words * sizeof(uint64_t)),
                             (uint64_t *)scratch_data,
                             (scratch_row *)(scratch_data + scratch_bytes)};
    for (uint32_t r = 0; r < span_rows; r++)
        scratch.rows[r] = {UINT32_MAX, 0};
    for (size_t g = 0; g < glyphs; g++)
        scratch_paint(scratch, pitch, placed[g], glyph_tinted(placed[g].form, colour));
    // Twice through the rows: first their count and sizes, then the image.
    uint32_t row_count = 0;
    size_t data_bytes = 0;
    for (uint32_t r = 0; r < span_rows; r++) {
        if (scratch.rows[r].first <= scratch.rows[r].last) {
            row_count++;
            data_bytes += row_data_bytes(scratch.rows[r].last - scratch.rows[r].first + 1);
        }
    }
    text_image *image = (text_image *)lua_newuserdata(
        L, sizeof(text_image) + row_count * sizeof(image_row) + data_bytes);
    image->row_count = row_count;
    image_row *row = (image_row *)(image + 1);
    uint8_t *data = (uint8_t *)(row + row_count);
    for (uint32_t r = 0; r < span_rows; r++) {
        uint32_t first = scratch.rows[r].first, count = scratch.rows[r].last - first + 1;
        if (first > scratch.rows[r].last)
            continue;
        uint64_t at = low + (uint64_t)first * PIXEL_BYTES;
        *row = {(uint32_t)(at / pitch), (uint32_t)(at % pitch), count, {}};
        row_marks_add(row->blocks, row->column, row->column + count * PIXEL_BYTES);
        uint64_t *bits = (uint64_t *)data;
        bits_copy(bits, scratch.painted, first, count);
        memcpy(bits + bit_words(count), scratch.pixels + first, count * PIXEL_BYTES);
        data += row_data_bytes(count);
        row++;
    }
    luaL_setmetatable(L, TEXT_IMAGE);
    return 1;
}

// The blocks of the row among blocks that a store reached.
static row_marks blocks_met(uint32_t row, const row_marks &blocks)
{
    row_marks met = {};
    const row_marks &marks = backbuffer_marks[row];
    for (uint32_t i = 0; i < MARK_BLOCKS / MARK_WORD_BITS; i++)
        met.words[i] = marks.words[i] & blocks.words[i];
    return met;
}

// The image row's pixels first to end - 1 that a glyph stored.
static void stored_pixels_put(uint32_t *at, const uint32_t *pixels, const uint64_t *bits,
                              uint32_t first, uint32_t end)
{
    for (uint32_t p = first; p < end; p++) {
        if ((bits[p / MARK_WORD_BITS] >> p % MARK_WORD_BITS & 1) != 0)
            at[p] = pixels[p];
    }
}

// One image row into the buffer at, in column of its row, over the blocks
// the gate admitted: copied whole over those that hold only black, its
// stored pixels alone over the rest.
static void image_row_put(uint32_t *at, const image_row &r, const uint64_t *bits,
                          const uint32_t *pixels, uint32_t row, const row_marks &admitted)
{
    row_marks met = row < MARKED_ROWS ? blocks_met(row, admitted) : admitted;
    if (!row_marks_any(met) && row_marks_same(admitted, r.blocks)) {
        memcpy(at, pixels, r.pixels * PIXEL_BYTES);
        return;
    }
    // Block edges as pixels of the image row, within it.
    auto pixel_at = [&](uint32_t block) {
        uint64_t byte = (uint64_t)block * backbuffer_block_bytes;
        if (byte <= r.column)
            return 0u;
        uint64_t p = (byte - r.column) / PIXEL_BYTES;
        return p < r.pixels ? (uint32_t)p : r.pixels;
    };
    row_marks black = {};
    for (uint32_t i = 0; i < MARK_BLOCKS / MARK_WORD_BITS; i++)
        black.words[i] = admitted.words[i] & ~met.words[i];
    block_runs(black, [&](uint32_t first, uint32_t end) {
        uint32_t from = pixel_at(first);
        memcpy(at + from, pixels + from, (pixel_at(end) - from) * PIXEL_BYTES);
    });
    block_runs(met, [&](uint32_t first, uint32_t end) {
        stored_pixels_put(at, pixels, bits, pixel_at(first), pixel_at(end));
    });
}

// draw_image(image, dy): stores a kept image's pixels into the back buffer,
// dy rows of pixels below where it was made (0 if dy is nil), and returns
// true; or returns false, storing nothing, unless dy is a whole number that
// keeps every row inside the buffer. There each glyph's origin moved by dy
// rows, as draw_text's offsets would: the same stores.
// The key in the registry under which the images' metatable is kept as
// well: each line of every frame is an image drawn, and a lookup by name
// would make the name's string at each.
static char text_image_key;

// The kept image at index, or null for anything else.
static const text_image *image_at(lua_State *L, int index)
{
    void *image = lua_touserdata(L, index);
    if (image == nullptr || !lua_getmetatable(L, index))
        return nullptr;
    lua_rawgetp(L, LUA_REGISTRYINDEX, &text_image_key);
    bool is_image = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return is_image ? (const text_image *)image : nullptr;
}

// The image's stores dy rows lower, after stores_begin; false, storing
// nothing, where a row would leave the buffer.
static bool image_draw(const text_image *image, lua_Number dy)
{
    uint32_t pitch = vbe_mode_info.bytes_per_scan_line;
    const image_row *rows = (const image_row *)(image + 1);
    lua_Number buffer_rows = framebuffer_size / pitch;
    if (!is_small_whole(dy)
        || (image->row_count > 0
            && (rows[0].row + dy < 0 || rows[image->row_count - 1].row + dy >= buffer_rows)))
        return false;
    const uint8_t *data = (const uint8_t *)(rows + image->row_count);
    for (uint32_t i = 0; i < image->row_count; i++) {
        const image_row &r = rows[i];
        uint32_t row = (uint32_t)(r.row + (int64_t)dy);
        const uint64_t *bits = (const uint64_t *)data;
        const uint32_t *pixels = (const uint32_t *)(bits + bit_words(r.pixels));
        uint32_t *at = (uint32_t *)(backbuffer + (uint64_t)row * pitch + r.column);
        row_marks admitted = row_admit(row, r.blocks);
        if (row_marks_any(admitted)) {
            image_row_put(at, r, bits, pixels, row, admitted);
            row_marks_or(row, admitted);
        }
        data += row_data_bytes(r.pixels);
    }
    return true;
}

static int draw_image(lua_State *L)
{
    const text_image *image = image_at(L, 1);
    if (image == nullptr)
        image = (const text_image *)luaL_checkudata(L, 1, TEXT_IMAGE);
    lua_Number dy = luaL_optnumber(L, 2, 0);
    stores_begin(L);
    lua_pushboolean(L, image_draw(image, dy));
    return 1;
}

// draw_rows(images, texts, first, last, line_height): for each row y from
// first to last, draw_image(images[texts[y]], y * line_height), read raw,
// as the display draws a console's rows, in one call rather than one a
// row. Returns the first row it could not draw so (no image, or one that
// would leave the buffer), for the caller to draw its own way, or last + 1.
static int draw_rows(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checktype(L, 2, LUA_TTABLE);
    lua_Number first = luaL_checknumber(L, 3), last = luaL_checknumber(L, 4);
    lua_Number line_height = luaL_checknumber(L, 5);
    lua_settop(L, 5);
    stores_begin(L);
    lua_Number y = first;
    for (; y <= last && is_small_whole(y); y = y + 1) {
        lua_rawgeti(L, 2, (lua_Integer)y);
        lua_rawget(L, 1);
        const text_image *image = image_at(L, 6);
        lua_pop(L, 1);
        if (image == nullptr || !image_draw(image, y * line_height))
            break;
    }
    lua_pushnumber(L, y);
    return 1;
}

// same_entries(a, b): the number of a's entries if b holds each of them,
// compared raw, or false. b holds no others where it holds as many. The
// display asks it of the font every frame, so it reads both tables' parts
// straight, as lua_next and lua_rawget would, without a call per entry.
static bool entry_held(Table *b, const TValue *key, const TValue *value)
{
    return ttisnil(value) || luaV_rawequalobj(value, luaH_get(b, key));
}

// The same for a's node i: a copy of a table mostly holds a key at the
// same node as the table, where it needs no lookup.
static bool node_held(Table *b, const Node *n, int i)
{
    if (i < sizenode(b)) {
        const Node *same_place = gnode(b, i);
        if (luaV_rawequalobj(gkey(same_place), gkey(n)))
            return ttisnil(gval(n)) || luaV_rawequalobj(gval(n), gval(same_place));
    }
    return entry_held(b, gkey(n), gval(n));
}

static int same_entries(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checktype(L, 2, LUA_TTABLE);
    Table *a = hvalue(L->ci->func + 1), *b = hvalue(L->ci->func + 2);
    lua_Number count = 0;
    for (int i = 0; i < a->sizearray; i++) {
        TValue key;
        setnvalue(&key, (lua_Number)(i + 1));
        if (!entry_held(b, &key, &a->array[i])) {
            lua_pushboolean(L, false);
            return 1;
        }
        count = count + !ttisnil(&a->array[i]);
    }
    for (int i = 0; i < sizenode(a); i++) {
        const Node *n = gnode(a, i);
        if (!node_held(b, n, i)) {
            lua_pushboolean(L, false);
            return 1;
        }
        count = count + !ttisnil(gval(n));
    }
    lua_pushnumber(L, count);
    return 1;
}

// The routines share their upvalues: the glyph cache, a table from glyph
// strings to their forms, then draw_text's memo of the glyph of each byte
// and the table that holds the memo's strings.
static const luaL_Reg text_routines[] = {
    {"draw_glyph", draw_glyph},
    {"draw_text", draw_text},
    {"text_image", text_image_make},
    {"draw_image", draw_image},
    {"draw_rows", draw_rows},
    {"draw_hline", draw_hline},
    {"draw_vline", draw_vline},
    {"draw_rectangle", draw_rectangle},
    {"same_entries", same_entries},
    {"frame_begin", frame_begin},
    {nullptr, nullptr},
};

void text_add_routines(lua_State *L)
{
    luaL_newmetatable(L, TEXT_IMAGE);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &text_image_key);
    lua_newtable(L);
    void *memos = lua_newuserdata(L, BYTE_VALUES * sizeof(glyph_memo));
    memset(memos, 0, BYTE_VALUES * sizeof(glyph_memo));
    lua_createtable(L, BYTE_VALUES, 0);
    luaL_setfuncs(L, text_routines, 3);
}
