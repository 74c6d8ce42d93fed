// lsqlite3_run FILE.lua: runs a Lua file as the kernel runs a program, with
// the standard libraries and the SQLite binding preloaded as "lsqlite3"
// without a global, and prints what it prints. The system test of the
// binding compares its output with the kernel's. As under `lua`, arg[0]
// is the file's name, so that a userland test finds its neighbours.
#include <stdio.h>

#include "lsqlite3.h"
#include "lua.hpp"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE.lua\n", argv[0]);
        return 2;
    }
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "lsqlite3", luaopen_lsqlite3, 0);
    lua_pop(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushstring(L, argv[1]);
    lua_rawseti(L, -2, 0);
    lua_setglobal(L, "arg");
    int status = luaL_loadfile(L, argv[1]);
    if (status == LUA_OK)
        status = lua_pcall(L, 0, 0, 0);
    if (status != LUA_OK)
        fprintf(stderr, "%s: %s\n", argv[0], lua_tostring(L, -1));
    lua_close(L);
    return status == LUA_OK ? 0 : 1;
}
