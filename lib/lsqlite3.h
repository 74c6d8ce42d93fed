// lsqlite3: SQLite for Lua, with lsqlite3's interface. Preload it with
// luaL_requiref(L, "lsqlite3", luaopen_lsqlite3, 0).
#pragma once

struct lua_State;

extern "C" int luaopen_lsqlite3(lua_State *L);
