/*
 * Checks what the kernel's main function does at boot, from the length it gives the heap to what
 * it leaves on the Lua stack. The heap test calls heap_length directly, and the test without RAM
 * hands kernel_main boot information of its own. The others boot a Lua source through boot_system,
 * then read main_state, last_error and the fake machine's counters, which a boot resets before it
 * starts.
 */
#include <gtest/gtest.h>

#include "boot_info.h"
#include "fake_machine.h"
#include "heap.h"
#include "kernel_support.h"
#include "main.h"

namespace {

struct length_case {
    uint64_t start, end;
    uint32_t length;
};

// A length is end minus start, as in 0x8000000 - 0x200000 = 0x7e00000. An end below the start must
// give 0, since the unsigned difference would wrap to a huge length.
const length_case length_cases[] = {
    {0x200000, 0x8000000, 0x7e00000},
    {0x200000, 0x200000, 0},
    {0x200000, 0x100000, 0},                // RAM ends inside the image
    {0x200000, 0, 0},                       // no RAM region found
    {0x200000, 0x200000 + 0x7fffffffull, 0x7fffffff},
    {0x200000, 0x200000 + 0x80000000ull, 0x7fffffff},  // capped to a signed 32-bit length
    {0x200000, 0x1000000000, 0x7fffffff},
};

TEST(Main, HeapLength)
{
    for (const length_case &c : length_cases)
        EXPECT_EQ(heap_length(c.start, c.end), c.length) << std::hex << c.start << ".." << c.end;
}

TEST(Main, NoRamAboveTheImageStops)
{
    fake_machine_reset();
    boot_info_results_reset();
    last_error = nullptr;
    std::vector<uint8_t> info = boot_info_builder().vbe(16, 8, 64, 32).mmap({{MIB, MIB, MULTIBOOT2_MEMORY_AVAILABLE}}).bytes();
    boot_info = (uintptr_t)info.data();
    // An earlier test in the process may have left a state here, so the check is for no change,
    // not for null.
    lua_State *before = main_state;
    EXPECT_EQ(kernel_main(), 0);
    ASSERT_NE(last_error, nullptr);
    EXPECT_STREQ(last_error, "no RAM region at 1 MiB above the kernel image");
    EXPECT_EQ(fake_machine.debug_breaks, 1u);
    EXPECT_EQ(main_state, before) << "no state was made";
}

TEST(Main, StackHoldsOnlyTheBackBufferUnderTheChunk)
{
    ASSERT_EQ(boot_system("collectgarbage() return 'a', 'b'"), 0);
    lua_State *L = main_state;
    // The back buffer and the chunk's two results. The chunk collects garbage first, so the buffer
    // must survive a collection.
    ASSERT_EQ(lua_gettop(L), 3);
    EXPECT_EQ(lua_type(L, 1), LUA_TUSERDATA);
    EXPECT_EQ(lua_rawlen(L, 1), 16u * 4 * 8);
    EXPECT_STREQ(lua_tostring(L, 3), "b");
    EXPECT_EQ(fake_machine.debug_breaks, 1u) << "once, after the run";
    EXPECT_EQ(last_error, nullptr);
}

TEST(Main, SyntaxErrorIsRecordedAndNothingRuns)
{
    ASSERT_EQ(boot_system("ran = true\nreturn +"), 0);
    ASSERT_NE(last_error, nullptr);
    EXPECT_EQ(std::string(last_error).rfind("[string \"quillbase\"]:2:", 0), 0u) << last_error;
    EXPECT_EQ(fake_machine.debug_breaks, 1u);
    EXPECT_EQ(lua_eval("ran"), "nil");
    EXPECT_EQ(lua_gettop(main_state), 2) << "the back buffer and the message";
}

TEST(Main, RunErrorStaysOnTheStack)
{
    ASSERT_EQ(boot_system("error('stopped')"), 0);
    // Unlike a syntax error, an error raised by the running chunk is not recorded here; its
    // message is just the top of the stack.
    EXPECT_EQ(last_error, nullptr);
    EXPECT_EQ(fake_machine.debug_breaks, 1u);
    EXPECT_STREQ(lua_tostring(main_state, -1), "[string \"quillbase\"]:1: stopped");
}

TEST(Main, StandardLibrariesAreOpen)
{
    ASSERT_EQ(boot_system(""), 0);
    EXPECT_EQ(lua_eval("type(bit32) .. type(coroutine) .. type(io) .. type(os) .. type(debug)"),
              "tabletabletabletabletable");
    // These are Lua 5.1 names, which later versions offer only when built with their compatibility
    // options.
    EXPECT_EQ(lua_eval("type(loadstring) .. type(unpack) .. type(math.log10)"), "functionfunctionfunction");
}

}  // namespace
