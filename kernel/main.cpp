// main: from the boot information to the running main chunk. Everything
// allocated from here on comes from one heap, the RAM above the image,
// managed by SQLite's buddy allocator (memsys5).
#include <stdio.h>

#include "boot_info.h"
#include "framebuffer.h"
#include "host.h"
#include "loader.h"
#include "lsqlite3.h"
#include "machine.h"
#include "main.h"
#include "serial.h"
#include "sqlite3.h"

// memsys5 hands out power-of-two multiples of this block size.
constexpr int HEAP_MIN_BLOCK = 64;
// The allocator takes its heap length and every request as a signed 32-bit count.
constexpr uint32_t HEAP_LENGTH_MAX = 0x7fffffff;

extern "C" {
lua_State *main_state;
const char *last_error;
}

// Lua relies on shrinking never failing: memsys5 returns the same block
// whenever the new size fits in it.
void *heap_alloc(void *, void *block, size_t, size_t new_size)
{
    if (new_size == 0) {
        sqlite3_free(block);
        return nullptr;
    }
    // Larger requests would arrive truncated and get a short block.
    if (new_size > HEAP_LENGTH_MAX)
        return nullptr;
    return sqlite3_realloc(block, (int)new_size);
}

uint32_t heap_length(uint64_t start, uint64_t end)
{
    if (end <= start)
        return 0;
    uint64_t length = end - start;
    return length > HEAP_LENGTH_MAX ? HEAP_LENGTH_MAX : (uint32_t)length;
}

int main(void)
{
    // The boot information may lie where the heap will be: read it first.
    boot_info_parse();
    // From here on the ring keeps what arrives on the line while the
    // system comes up.
    serial_init();

    // With no RAM above the image there is nothing to build the system on;
    // returning lets the boot code halt.
    uint32_t heap_bytes = heap_length((uintptr_t)heap_start, ram_end);
    if (heap_bytes == 0) {
        last_error = "no RAM region at 1 MiB above the kernel image";
        debug_break();
        return 0;
    }
    // Before any SQLite allocation: configuration is refused once it has
    // initialised, which the state's first allocation will make it do.
    sqlite3_config(SQLITE_CONFIG_HEAP, heap_start, (int)heap_bytes, HEAP_MIN_BLOCK);

    lua_State *L = lua_newstate(heap_alloc, nullptr);
    if (L == nullptr) {
        puts("lua_newstate: error");
        return 0;
    }
    main_state = L;
    luaL_openlibs(L);

    // The back buffer stays at stack index 1 for good, below the running
    // chunk, which keeps it from the garbage collector.
    framebuffer_size = (uint32_t)vbe_mode_info.y_resolution * vbe_mode_info.bytes_per_scan_line;
    backbuffer = (uint8_t *)lua_newuserdata(L, framebuffer_size);
    backbuffer_clear();

    host_register(L);

    // In package.loaded for require, with no global.
    luaL_requiref(L, "lsqlite3", luaopen_lsqlite3, 0);
    lua_pop(L, 1);

    if (luaL_loadbufferx(L, (const char *)quillbase_lua, quillbase_lua_size, "quillbase", nullptr)
        != LUA_OK) {
        last_error = lua_tostring(L, -1);
        debug_break();
        return 0;
    }
    // The chunk ends in the scheduler's endless loop; getting past this
    // call means it failed or returned, and either way leaves its values on
    // the stack.
    host_push_routines(L);
    lua_pcall(L, 1, LUA_MULTRET, 0);
    debug_break();
    return 0;
}
