// The Lua globals that the host offers to the main chunk.
#pragma once

#include "lua.hpp"

// Sets DISPLAY_WIDTH and DISPLAY_HEIGHT, then the host functions, in the
// order main publishes them.
void host_register(lua_State *L);

// Pushes the table of routines that main hands to the main chunk.
void host_push_routines(lua_State *L);

// Whether a hooked thread gives up the processor at its count: the tick the
// scheduler published (set_next_switch) has come, or keys, serial bytes or
// a noted Ctrl+C wait.
bool switch_due(void);
