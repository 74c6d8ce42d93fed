// The store's Lua doors. lsqlite3 opens every database on SQLite's default
// VFS, so for the one call the store's VFS is the default; a connection
// keeps the VFS it was opened on.
#include "store_routines.h"

#include "sqlite3.h"
#include "store/store.h"

int open_store_routine(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TFUNCTION);
    sqlite3_vfs *store_vfs = sqlite3_vfs_find(STORE_VFS_NAME);
    if (store_vfs == nullptr) {
        lua_pushnil(L);
        lua_pushstring(L, store_state_line(store_current_state()));
        return 2;
    }
    sqlite3_vfs *previous = sqlite3_vfs_find(nullptr);
    lua_settop(L, 1);
    lua_pushstring(L, STORE_DATABASE_NAME);
    sqlite3_vfs_register(store_vfs, 1);
    int status = lua_pcall(L, 1, LUA_MULTRET, 0);
    sqlite3_vfs_register(previous, 1);
    if (status != LUA_OK)
        return lua_error(L);
    return lua_gettop(L);
}

int store_note_routine(lua_State *L)
{
    const char *line = store_state_line(store_current_state());
    if (line != nullptr)
        lua_pushstring(L, line);
    else
        lua_pushnil(L);
    return 1;
}
