/* Lua raises a finalizer's error wherever the collector happened to run: in
 * whatever task allocated, which then ends, or in the middle of the system's
 * own code. Instead, the error goes to the function that the registry holds
 * under LUA_FINALIZER_ERRORS, and the code that allocated goes on. Without that
 * function, Lua's own behaviour stays. */
#define LUA_CORE

#include "lua.h"
#include "ldo.h"
#include "lstate.h"

int finalizer_pcall(lua_State *L, Pfunc call, void *u, ptrdiff_t old_top, ptrdiff_t ef);

/* A finalizer that changed its thread's hook and still returned (an exit
 * request that the finalizer caught itself, whose hook would raise it again
 * in the code that allocated) is handed over too, with nil for its error. */
int finalizer_pcall(lua_State *L, Pfunc call, void *u, ptrdiff_t old_top, ptrdiff_t ef)
{
    lua_Hook hook = lua_gethook(L);
    int status = luaD_pcall(L, call, u, old_top, ef);
    if (status == LUA_OK) {
        if (lua_gethook(L) == hook || !lua_checkstack(L, 2))
            return LUA_OK;
        lua_pushnil(L);
    } else if (!lua_checkstack(L, 2)) {
        return status;
    }
    /* The key is interned while the registry holds it, so this allocates
     * nothing. */
    lua_getfield(L, LUA_REGISTRYINDEX, LUA_FINALIZER_ERRORS);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return status;
    }
    lua_insert(L, -2);
    lua_pcall(L, 1, 0, 0);
    L->top = restorestack(L, old_top);
    return LUA_OK;
}
