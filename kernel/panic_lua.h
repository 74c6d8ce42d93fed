// Where the running Lua code stands, for the panic.
#pragma once

#include "panic.h"

// Follows main_state into the coroutine it resumes, and that one into its
// own, down to the innermost; then takes the innermost Lua function's line
// there, or further out where a thread runs no Lua function. Every pointer
// is checked to lie in the heap before it is read, since the fault may have
// left the state corrupt.
bool panic_lua_locate(panic_lua_position &position);
