// A time slice that ends where the hooked thread cannot yield (a loop in a
// sort comparator, say) is handed to a function of the main chunk, which
// takes the input that came meanwhile; a string it returns is raised as an
// error in the thread (Ctrl+C in such a loop). Plain C, so that the
// userland tests' interpreter hooks threads exactly as the kernel does.
#pragma once

#ifdef __cplusplus
#include "lua.hpp"
#else
#include "lua.h"
#endif

// The function lives in the registry under this variable's address. Each
// file that includes this header has its own, so one file both sets and
// calls the function (kernel/host.cpp, the tests' interpreter).
static const char slice_overrun_key = 0;

static inline void slice_overrun(lua_State *L)
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, &slice_overrun_key);
    if (lua_isfunction(L, -1) && lua_pcall(L, 0, 1, 0) == LUA_OK
        && lua_type(L, -1) == LUA_TSTRING)
        lua_error(L);
    lua_pop(L, 1);
}

// set_slice_overrun(f): f, or nil for none, is the function from now on.
static inline int set_slice_overrun(lua_State *L)
{
    lua_settop(L, 1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &slice_overrun_key);
    return 0;
}
