// The panic runs this after the serial line has the text, with interrupts
// on again: a drawing that hangs still lets Ctrl+Alt+Del through, and one
// that faults ends in the panic's one-line further fault. It never returns
// to the interrupted code, so it may use the x87/SSE registers that the
// interrupt path does not save: nothing will miss what they held.
#include "panic_screen.h"

#include "boot_info.h"
#include "framebuffer.h"
#include "main.h"
#include "text.h"

#include "lstate.h"

constexpr uint32_t PANIC_INK = pixel_value(255, 255, 255);
constexpr uint32_t PANIC_PAPER = pixel_value(96, 0, 0);
constexpr int GLYPH_CODES = 128;
constexpr char GLYPH_ROW_END = '\n';
constexpr char GLYPH_LIT = '.';
constexpr char GLYPH_UNLIT = ' ';
// The slots that the walk of the font takes: the table, a key and a value.
constexpr int STACK_SLOTS = 3;

static void pixel_show(uint32_t x, uint32_t y, uint32_t colour)
{
    uint32_t offset = pixel_offset(vbe_mode_info.bytes_per_scan_line,
                                   backbuffer_bytes_per_pixel(), x, y);
    pixel_put((uint8_t *)framebuffer, framebuffer_size, offset, colour);
}

static void glyph_show(const char *glyph, uint32_t x, uint32_t y)
{
    uint32_t column = 0, row = 0;
    for (const char *c = glyph; *c != '\0'; c++) {
        if (*c == GLYPH_ROW_END) {
            row++;
            column = 0;
        } else if (*c == GLYPH_LIT || *c == GLYPH_UNLIT) {
            pixel_show(x + column, y + row, *c == GLYPH_LIT ? PANIC_INK : PANIC_PAPER);
            column++;
        }
    }
}

void panic_screen_show(const char *text, size_t length)
{
    lua_State *L = main_state;
    // The stack is used as it stands, never grown: that would allocate.
    if (L == nullptr || framebuffer == 0 || L->stack_last - L->top < STACK_SLOTS)
        return;
    int top = lua_gettop(L);
    text_cell cell;
    if (!text_push_console_font(L, cell))
        return;
    uint32_t cell_width = (uint32_t)cell.width, line_height = (uint32_t)cell.height;
    if (cell_width == 0 || line_height == 0) {
        lua_settop(L, top);
        return;
    }
    // The glyph strings stay in the font table, which the registry holds.
    const char *glyphs[GLYPH_CODES] = {};
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        size_t key_length;
        if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TSTRING) {
            const char *key = lua_tolstring(L, -2, &key_length);
            if (key_length == 1 && (unsigned char)key[0] < GLYPH_CODES)
                glyphs[(unsigned char)key[0]] = lua_tostring(L, -1);
        }
        lua_pop(L, 1);
    }
    lua_settop(L, top);

    for (uint32_t y = 0; y < display_height; y++)
        for (uint32_t x = 0; x < display_width; x++)
            pixel_show(x, y, PANIC_PAPER);
    uint32_t x = cell_width, y = line_height;
    for (size_t i = 0; i < length && y + line_height <= display_height; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\n' || x + cell_width > display_width) {
            x = cell_width;
            y += line_height;
            if (c == '\n')
                continue;
        }
        if (c < GLYPH_CODES && glyphs[c] != nullptr)
            glyph_show(glyphs[c], x, y);
        x += cell_width;
    }
}
