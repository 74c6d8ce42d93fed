/* The host interpreter for the userland tests: runs one script as lua.c
 * does (arg[0] the script, arg[1..] what follows it) and adds two globals:
 * native_setmaskhook(co, count), a count hook that really yields, as the
 * kernel's does, and native_set_slice_overrun(f), the kernel's
 * set_slice_overrun. A hook written in Lua cannot yield (the debug library calls it
 * without a continuation), so this one is in C. */
#include <stdio.h>
#include <stdlib.h>

#include "lauxlib.h"
#include "lstate.h"
#include "lua.h"
#include "lualib.h"
#include "slice_overrun.h"

/* Yields only where Lua can suspend the thread: nny counts the C calls on
 * its stack that cannot be resumed into (a sort comparator's caller, for
 * one), and is never 0 on the main thread. Elsewhere the code runs on to the
 * next count, and the slice goes to the main chunk's function as on the
 * kernel. */
static void yield_hook(lua_State *L, lua_Debug *ar)
{
    if (L->nny == 0)
        lua_yield(L, 0);
    else if (ar->event == LUA_HOOKCOUNT)
        slice_overrun(L);
}

static int native_setmaskhook(lua_State *L)
{
    lua_State *thread = lua_tothread(L, 1);
    int count = (int)luaL_checkinteger(L, 2);
    if (thread != NULL)
        lua_sethook(thread, yield_hook, LUA_MASKCOUNT, count);
    return 0;
}

static int traceback(lua_State *L)
{
    const char *message = lua_tostring(L, 1);
    if (message == NULL)
        message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    luaL_traceback(L, L, message, 1);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s SCRIPT [ARG...]\n", argv[0]);
        return EXIT_FAILURE;
    }
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    lua_register(L, "native_setmaskhook", native_setmaskhook);
    lua_register(L, "native_set_slice_overrun", set_slice_overrun);

    lua_createtable(L, argc - 2, 1);
    for (int i = 1; i < argc; i++) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i - 1);
    }
    lua_setglobal(L, "arg");

    lua_pushcfunction(L, traceback);
    int status = luaL_loadfile(L, argv[1]);
    if (status == LUA_OK)
        status = lua_pcall(L, 0, 0, -2);
    if (status != LUA_OK)
        fprintf(stderr, "%s: %s\n", argv[0], lua_tostring(L, -1));
    lua_close(L);
    return status == LUA_OK ? EXIT_SUCCESS : EXIT_FAILURE;
}
