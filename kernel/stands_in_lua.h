// stands_in_lua(co): whether co's top frame is a Lua function's, as
// debug.getinfo(co, 0, "S").what ~= "C" would say, without the table and
// strings that getinfo makes. A coroutine that the count hook suspended
// stands in a Lua function, one that yielded by itself in the C function
// yield: every preemption of a program's own coroutine asks which. Plain C,
// so that the userland tests' interpreter answers as the kernel does.
#pragma once

#include <string.h>

#ifdef __cplusplus
#include "lua.hpp"
#else
#include "lauxlib.h"
#include "lua.h"
#endif

static inline int stands_in_lua(lua_State *L)
{
    lua_State *co = lua_tothread(L, 1);
    luaL_argcheck(L, co != NULL, 1, "coroutine expected");
    lua_Debug top;
    lua_pushboolean(L, lua_getstack(co, 0, &top) && lua_getinfo(co, "S", &top)
                           && strcmp(top.what, "C") != 0);
    return 1;
}
