// The disk's Lua door: a thin layer over the block interface, for the
// system disk that main found.
#include "disk.h"

#include <errno.h>
#include <string.h>

#include "block.h"

// Lua numbers count sectors exactly up to here.
constexpr lua_Number EXACT_INTEGER_LIMIT = 9007199254740992.0;

static int outcome(lua_State *L, int result)
{
    if (result == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushnil(L);
    lua_pushstring(L, strerror(-result));
    lua_pushinteger(L, -result);
    return 3;
}

static bool whole_number(lua_State *L, int index, uint64_t *number)
{
    lua_Number x = luaL_checknumber(L, index);
    if (!(x >= 0 && x < EXACT_INTEGER_LIMIT) || x != (lua_Number)(uint64_t)x)
        return false;
    *number = (uint64_t)x;
    return true;
}

// The string is made at its full size first, so a memory error is raised
// before the device is asked for anything.
static int disk_read(lua_State *L)
{
    uint64_t first, count;
    if (!whole_number(L, 1, &first) || !whole_number(L, 2, &count) || count > UINT32_MAX)
        return outcome(L, -EINVAL);
    size_t length = (size_t)count * BLOCK_SECTOR_SIZE;
    luaL_Buffer sectors;
    char *into = luaL_buffinitsize(L, &sectors, length);
    int result = block_read(system_disk, first, (uint32_t)count, into);
    if (result != 0)
        return outcome(L, result);
    luaL_pushresultsize(&sectors, length);
    return 1;
}

static int disk_write(lua_State *L)
{
    uint64_t first;
    size_t length;
    const char *data = luaL_checklstring(L, 2, &length);
    if (!whole_number(L, 1, &first) || length % BLOCK_SECTOR_SIZE != 0 ||
        length / BLOCK_SECTOR_SIZE > UINT32_MAX)
        return outcome(L, -EINVAL);
    return outcome(L, block_write(system_disk, first, (uint32_t)(length / BLOCK_SECTOR_SIZE), data));
}

static int disk_flush(lua_State *L)
{
    return outcome(L, block_flush(system_disk));
}

static const luaL_Reg disk_operations[] = {
    {"read", disk_read},
    {"write", disk_write},
    {"flush", disk_flush},
    {nullptr, nullptr},
};

int disk_routine(lua_State *L)
{
    if (system_disk == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    luaL_newlib(L, disk_operations);
    lua_pushstring(L, system_disk->bus);
    lua_setfield(L, -2, "bus");
    lua_pushnumber(L, (lua_Number)system_disk->sector_count);
    lua_setfield(L, -2, "sectors");
    lua_pushinteger(L, BLOCK_SECTOR_SIZE);
    lua_setfield(L, -2, "sector_size");
    return 1;
}
