/*
 * Boots the kernel's main function inside a test process and runs Lua code in the state it leaves.
 * A test's source goes into a fixed table of embedded chunks; a boot then clears what the last one
 * left, describes a screen and RAM in Multiboot2 form and calls kernel_main. run_lua and lua_eval
 * work on main_state, so they need a boot that made a state.
 */
#include <stdlib.h>
#include <string.h>

#include "boot_info.h"
#include "fake_machine.h"
#include "kernel_support.h"
#include "loader.h"
#include "main.h"

constexpr size_t CHUNK_CAPACITY = 8192;

static unsigned char main_chunk[CHUNK_CAPACITY];
static unsigned char font_chunk[CHUNK_CAPACITY];
static const unsigned char files_chunk[] = "return {name = 'files'}";
static const unsigned char filesystem_chunk[] = "return {name = 'filesystem'}";

// In the order an image's table has: the modules by name, then the main
// chunk. Two modules share a prefix, as the userland's may.
constinit const embedded_chunk embedded_chunks[] = {
    {"files", files_chunk, sizeof files_chunk - 1},
    {"filesystem", filesystem_chunk, sizeof filesystem_chunk - 1},
    {"font", font_chunk, CHUNK_CAPACITY},
    {"quillbase", main_chunk, CHUNK_CAPACITY},
};
constinit const size_t embedded_chunk_count = sizeof embedded_chunks / sizeof embedded_chunks[0];

uint8_t test_screen[TEST_PITCH * TEST_HEIGHT];

// The table gives these chunks a constant length, so a shorter source is filled up with spaces,
// which Lua skips after the last token. A source of exactly CHUNK_CAPACITY bytes still fits.
static void set_chunk(unsigned char *chunk, const std::string &source)
{
    if (source.size() > CHUNK_CAPACITY)
        abort();
    memset(chunk, ' ', CHUNK_CAPACITY);
    memcpy(chunk, source.data(), source.size());
}

void set_main_chunk(const std::string &source)
{
    set_chunk(main_chunk, source);
}

void set_font_chunk(const std::string &source)
{
    set_chunk(font_chunk, source);
}

// These globals outlast a boot, so without this a test could pass on the screen or RAM that an
// earlier one found.
void boot_info_results_reset(void)
{
    memset(&vbe_mode_info, 0, sizeof vbe_mode_info);
    display_width = 0;
    display_height = 0;
    framebuffer = 0;
    framebuffer_channels = BACKBUFFER_CHANNELS;
    boot_info_refusal = nullptr;
    ram_end = 0;
}

int boot_system(const std::string &main_chunk)
{
    return boot_system_on(main_chunk, TEST_WIDTH, TEST_HEIGHT, test_screen);
}

int boot_system_on(const std::string &main_chunk, uint16_t width, uint16_t height, uint8_t *screen)
{
    fake_machine_reset();
    boot_info_results_reset();
    last_error = nullptr;
    // The parameter hides the array of the same name here, so the copy goes through a function.
    set_main_chunk(main_chunk);
    // RAM as the loader leaves it is not zero. Only the first boot of a
    // process may scribble on it: later ones share SQLite's heap with it.
    static bool heap_given;
    if (!heap_given)
        memset(heap_start, 0xa5, FAKE_HEAP_SIZE);
    heap_given = true;
    // The RAM region below starts at 1 MiB and is heap_end - MIB long, so it ends exactly where
    // the fake heap does.
    uint64_t heap_end = (uintptr_t)heap_start + FAKE_HEAP_SIZE;
    static boot_info_builder info;
    // The builder is static, so it starts afresh here; otherwise the tags of earlier boots could
    // remain.
    info = boot_info_builder();
    info.vbe(width, height, width * 4, 32)
        .framebuffer((uintptr_t)screen)
        .mmap({{0, 0x9fc00, MULTIBOOT2_MEMORY_AVAILABLE}, {MIB, heap_end - MIB, MULTIBOOT2_MEMORY_AVAILABLE}});
    boot_info = (uintptr_t)info.bytes().data();
    return kernel_main();
}

// Returns an empty string on success, or else the error message.
std::string run_lua(const std::string &code)
{
    lua_State *L = main_state;
    int top = lua_gettop(L);
    std::string error;
    if (luaL_dostring(L, code.c_str()) != LUA_OK)
        error = lua_tostring(L, -1);
    // Drops results and message alike, so the stack checks of a test still hold. The message was
    // copied before, as Lua may free a string once it is off the stack.
    lua_settop(L, top);
    return error;
}

std::string lua_eval(const std::string &expression)
{
    lua_State *L = main_state;
    int top = lua_gettop(L);
    // tostring makes every result a string, so nil comes back as "nil"; of several values only the
    // first is shown.
    std::string code = "return tostring(" + expression + ")";
    std::string result;
    if (luaL_dostring(L, code.c_str()) != LUA_OK)
        result = std::string("error: ") + lua_tostring(L, -1);
    else
        result = lua_tostring(L, -1);
    lua_settop(L, top);
    return result;
}
