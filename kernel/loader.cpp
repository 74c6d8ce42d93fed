// require's second searcher: the embedded chunks, found by name prefix.
#include <stdio.h>

#include "loader.h"
#include "machine.h"
#include "main.h"

// Reads no further than the record name's terminating zero byte.
static bool name_matches(const char *record, const char *name, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (record[i] != name[i])
            return false;
        if (record[i] == '\0')
            return i + 1 == length;
    }
    return true;
}

const embedded_chunk *embedded_chunk_find(const char *name, size_t length)
{
    const embedded_chunk *found = nullptr;
    for (size_t i = 0; i < embedded_chunk_count; i++) {
        if (name_matches(embedded_chunks[i].name, name, length))
            found = &embedded_chunks[i];
    }
    return found;
}

const embedded_chunk &embedded_main_chunk(void)
{
    return embedded_chunks[embedded_chunk_count - 1];
}

// The main chunk is main's to run, once: run again, it would take the
// console over from inside whatever called loader.
static bool is_module(const embedded_chunk *chunk)
{
    return chunk != &embedded_main_chunk();
}

// Leaves the chunk's last result, or its load or run error, on top. The
// protected call has no continuation, so the chunk runs to its end unsuspended.
int loader(lua_State *L)
{
    // With no argument at all the top would be loader's own function slot;
    // a nil makes loader() the same as loader(nil).
    if (lua_gettop(L) == 0)
        lua_pushnil(L);
    const char *name = "";
    size_t length = 0;
    if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER)
        name = lua_tolstring(L, -1, &length);
    const embedded_chunk *chunk = embedded_chunk_find(name, length);
    if (chunk == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    if (!is_module(chunk)) {
        lua_pushnil(L);
        lua_pushliteral(L, "not a module");
        return 2;
    }
    if (luaL_loadbufferx(L, (const char *)chunk->data, chunk->size, chunk->name, nullptr) != LUA_OK
        || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
        last_error = lua_tostring(L, -1);
        debug_break();
    }
    if (!lua_istable(L, -1))
        puts("not a table");
    return 1;
}
