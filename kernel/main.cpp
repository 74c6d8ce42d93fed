// main: from the boot information to the running main chunk. Everything
// allocated from here on comes from one heap (heap.h).
#include <stdio.h>

#include "block.h"
#include "boot_info.h"
#include "clock.h"
#include "framebuffer.h"
#include "heap.h"
#include "host.h"
#include "lfs.h"
#include "loader.h"
#include "lsqlite3.h"
#include "machine.h"
#include "main.h"
#include "panic.h"
#include "panic_lua.h"
#include "panic_screen.h"
#include "serial.h"
#include "store/files_vfs.h"
#include "store/store.h"

extern "C" {
lua_State *main_state;
const char *last_error;
}

constexpr char NO_STATE[] = "lua_newstate: error";

// Every failure that main cannot get past ends here: the message is kept
// for a person stopped at the breakpoint, and the machine waits for
// Ctrl+Alt+Del.
static int stop(const char *message)
{
    last_error = message;
    debug_break();
    wait_for_reset();
    return 0;
}

int main(void)
{
    // The boot information may lie where the heap will be: read it first.
    boot_info_parse();
    last_error = boot_info_refusal;
    // From here on the ring keeps what arrives on the line while the
    // system comes up.
    serial_init();
    // Read before Lua's first clock call, which seeds its string hashes.
    clock_init();

    // With no RAM above the image there is nothing to build the system on.
    if (!heap_init(heap_start, ram_end))
        return stop("no RAM region at 1 MiB above the kernel image");

    lua_State *L = lua_newstate(heap_alloc, nullptr);
    if (L == nullptr) {
        // Standard output reaches no console before the state exists (the
        // bridge drops it), so the message is kept for the debugger too.
        puts(NO_STATE);
        return stop(NO_STATE);
    }
    main_state = L;
    panic_locate_lua = panic_lua_locate;
    luaL_openlibs(L);

    // The back buffer stays at stack index 1 for good, below the running
    // chunk, which keeps it from the garbage collector.
    framebuffer_size = (uint32_t)vbe_mode_info.y_resolution * vbe_mode_info.bytes_per_scan_line;
    backbuffer = (uint8_t *)lua_newuserdata(L, framebuffer_size);
    backbuffer_clear();
    panic_show_on_screen = panic_screen_show;

    host_register(L);

    // Found once, for the main chunk to reach through its routines.
    system_disk = block_find_disk();
    // SQLite's files answer a want of memory as such; the disk, if any,
    // becomes the store (formatted when empty, left alone when foreign).
    files_vfs_install();
    store_attach(system_disk);

    // In package.loaded for require, with no global, and in
    // package.preload, so that a program that clears package.loaded gets a
    // module again, as from a C module on the disk.
    static const luaL_Reg built_in_modules[] = {
        {"lsqlite3", luaopen_lsqlite3},
        {"lfs", luaopen_lfs},
        {nullptr, nullptr},
    };
    luaL_getsubtable(L, LUA_REGISTRYINDEX, "_PRELOAD");
    for (const luaL_Reg *module = built_in_modules; module->name != nullptr; module++) {
        lua_pushcfunction(L, module->func);
        lua_setfield(L, -2, module->name);
        luaL_requiref(L, module->name, module->func, 0);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);

    const embedded_chunk &main_chunk = embedded_main_chunk();
    if (luaL_loadbufferx(L, (const char *)main_chunk.data, main_chunk.size, main_chunk.name, nullptr)
        != LUA_OK)
        return stop(lua_tostring(L, -1));
    // The chunk ends in the scheduler's endless loop, which starts again
    // whatever it raises; getting past this call means the chunk failed or
    // returned, and either way leaves its values on the stack, a failed run
    // its message, where the debugger finds it; last_error is left as it
    // is.
    host_push_routines(L);
    lua_pcall(L, 1, LUA_MULTRET, 0);
    debug_break();
    wait_for_reset();
    return 0;
}
