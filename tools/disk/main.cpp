// quillbase-disk IMAGE COMMAND [ARGUMENT...]: the files of a disk image, on
// the host, through the system's own store (lib/store) and its own tree of
// files (userland/stored_files.lua) over the same lsqlite3 binding, so that
// a file written on one side reads byte for byte on the other. The commands
// themselves are tools/disk/commands.lua. Both Lua files are built in, so
// the tool runs what it was built with, wherever it is run.
#include <stdio.h>
#include <string.h>

#include "embedded_chunks.h"
#include "image_disk.h"
#include "lsqlite3.h"
#include "lua.hpp"
#include "sqlite3.h"
#include "store/store.h"

static constexpr char TOOL_NAME[] = "quillbase-disk";

// One image a run; the store keeps its disk until it is detached.
static image_disk image = {{}, -1};

// The store's refusals, as the tool says them: the system's own lines speak
// of its files living in memory instead.
static const char *refusal(store_state state)
{
    switch (state) {
    case STORE_FOREIGN:
        return "holds something other than a store; it is left untouched";
    case STORE_TOO_SMALL:
        return "is smaller than 1 MiB; it is left untouched";
    case STORE_UNREADABLE:
        return "could not be read or formatted";
    default:
        return nullptr;
    }
}

// open_store(path, open): attaches the store on the image at path and
// gives open("/store") on the store's VFS (lsqlite3's open), or nil and
// why. An all-zero image is formatted, as the system formats it.
static int open_store(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    const char *failure = image_disk_open(&image, path);
    if (failure == nullptr) {
        failure = refusal(store_attach(&image.device));
        if (failure != nullptr)
            image_disk_close(&image);
    }
    if (failure != nullptr) {
        lua_pushnil(L);
        lua_pushfstring(L, "%s: %s", path, failure);
        return 2;
    }
    // lsqlite3 opens every database on SQLite's default VFS; the tool has
    // no other files to open.
    sqlite3_vfs_register(sqlite3_vfs_find(STORE_VFS_NAME), 1);
    lua_settop(L, 2);
    lua_pushstring(L, STORE_DATABASE_NAME);
    lua_call(L, 1, LUA_MULTRET);
    return lua_gettop(L) - 1;
}

static int describe_error(lua_State *L)
{
    lua_pushstring(L, strerror((int)luaL_checkinteger(L, 1)));
    return 1;
}

static int load_chunk(lua_State *L, const embedded_chunk &chunk)
{
    return luaL_loadbuffer(L, (const char *)chunk.data, chunk.size, chunk.name);
}

// The built-in modules go to package.preload, where require finds them
// before any file; then the commands, the last chunk, are loaded.
static int load_chunks(lua_State *L)
{
    luaL_getsubtable(L, LUA_REGISTRYINDEX, "_PRELOAD");
    size_t commands = embedded_chunk_count - 1;
    for (size_t i = 0; i < commands; i++) {
        int status = load_chunk(L, embedded_chunks[i]);
        if (status != LUA_OK)
            return status;
        lua_setfield(L, -2, embedded_chunks[i].name);
    }
    return load_chunk(L, embedded_chunks[commands]);
}

int main(int argc, char **argv)
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "lsqlite3", luaopen_lsqlite3, 0);
    lua_pop(L, 1);
    int status = load_chunks(L);
    if (status == LUA_OK) {
        lua_pushstring(L, TOOL_NAME);
        lua_pushcfunction(L, open_store);
        lua_pushcfunction(L, describe_error);
        for (int i = 1; i < argc; i++)
            lua_pushstring(L, argv[i]);
        status = lua_pcall(L, argc + 2, 1, 0);
    }
    int exit_status = 1;
    if (status != LUA_OK)
        fprintf(stderr, "%s: %s\n", TOOL_NAME, lua_tostring(L, -1));
    else
        exit_status = (int)lua_tointeger(L, -1);
    // Every connection on the store closes before the store lets its disk go.
    lua_close(L);
    if (image.fd >= 0) {
        store_attach(nullptr);
        image_disk_close(&image);
    }
    return exit_status;
}
