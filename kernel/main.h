// The one Lua state and the record of the last failure.
#pragma once

#include "lua.hpp"

extern "C" {
// The main thread of the one Lua state; null until main creates it.
extern lua_State *main_state;
// The message of the latest failed load or run, for a person stopped at
// the breakpoint that follows it; the system never reads it.
extern const char *last_error;
}
