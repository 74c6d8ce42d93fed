// Stands in for the SQLite binding until it exists: like the binding, its
// opener returns a table and takes one registry reference.
#include "lsqlite3.h"
#include "lua.hpp"

extern "C" int luaopen_lsqlite3(lua_State *L)
{
    lua_newtable(L);
    lua_pushvalue(L, -1);
    luaL_ref(L, LUA_REGISTRYINDEX);
    return 1;
}
