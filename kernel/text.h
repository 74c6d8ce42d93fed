// The kernel's drawing routines for the userland's text and lines: the very
// stores that its Lua walk makes through the built-in putpixel, without a
// Lua call per pixel.
#pragma once

#include "lua.hpp"

// Adds the drawing routines to the table on top of the stack.
void text_add_routines(lua_State *L);

// The font table and the cell that draw_text last drew with, the
// console's: the panic draws its text with them. Pushes the table and
// returns true, or pushes nothing and returns false before the first
// draw_text. Allocates nothing.
struct text_cell {
    lua_Number width, height;
};
bool text_push_console_font(lua_State *L, text_cell &cell);
