// The kernel's drawing routines for the userland's text and lines: the very
// stores that its Lua walk makes through the built-in putpixel, without a
// Lua call per pixel.
#pragma once

#include "lua.hpp"

// Adds the drawing routines to the table on top of the stack.
void text_add_routines(lua_State *L);
