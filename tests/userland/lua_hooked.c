/* The host interpreter for the userland tests: runs one script as lua.c
 * does (arg[0] the script, arg[1..] what follows it) and adds these globals:
 * native_setmaskhook(co, count), a count hook that really yields, as the
 * kernel's does; native_set_slice_overrun(f) and native_stands_in_lua(co),
 * the kernel's set_slice_overrun and stands_in_lua; and a clock that work
 * moves (native_work_clock, native_ticks, native_set_next_switch). A hook written in Lua cannot
 * yield (the debug library calls it without a continuation), so this one
 * is in C. */
#include <stdio.h>
#include <stdlib.h>

#include "lauxlib.h"
#include "lstate.h"
#include "lua.h"
#include "lualib.h"
#include "slice_overrun.h"
#include "stands_in_lua.h"

/* A clock that work moves, for tests of the scheduler's choices: once a
 * test sets counts_per_tick, a tick passes at every counts_per_tick count
 * events of hooked threads, as time is work on the kernel under an
 * instruction-counted clock, and a count yields only from the tick that
 * the scheduler published, as on the kernel. Until then every count yields,
 * as on the kernel before the scheduler publishes. */
static lua_Number counts_per_tick, counts, ticks, next_switch;

/* Yields only where Lua can suspend the thread: nny counts the C calls on
 * its stack that cannot be resumed into (a sort comparator's caller, for
 * one), and is never 0 on the main thread. Elsewhere the code runs on to the
 * next count, and the slice goes to the main chunk's function as on the
 * kernel. */
static void yield_hook(lua_State *L, lua_Debug *ar)
{
    if (ar->event == LUA_HOOKCOUNT && counts_per_tick > 0) {
        counts = counts + 1;
        if (counts >= counts_per_tick) {
            counts = 0;
            ticks = ticks + 1;
        }
        if (ticks < next_switch)
            return;
    }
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

/* native_work_clock(counts_per_tick): 0 stops the clock moving with work. */
static int native_work_clock(lua_State *L)
{
    counts_per_tick = luaL_checknumber(L, 1);
    counts = 0;
    return 0;
}

/* native_ticks([ticks]): the clock, set first when ticks is given. */
static int native_ticks(lua_State *L)
{
    if (!lua_isnoneornil(L, 1))
        ticks = luaL_checknumber(L, 1);
    lua_pushnumber(L, ticks);
    return 1;
}

/* As the kernel's set_next_switch(tick[, slice]). */
static int native_set_next_switch(lua_State *L)
{
    next_switch = luaL_checknumber(L, 1);
    if (!lua_isnoneornil(L, 2) && ticks + luaL_checknumber(L, 2) < next_switch)
        next_switch = ticks + luaL_checknumber(L, 2);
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
    lua_register(L, "native_work_clock", native_work_clock);
    lua_register(L, "native_ticks", native_ticks);
    lua_register(L, "native_set_next_switch", native_set_next_switch);
    lua_register(L, "native_stands_in_lua", stands_in_lua);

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
