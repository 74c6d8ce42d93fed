#include <gtest/gtest.h>

#include "fake_machine.h"
#include "host.h"
#include "kernel_support.h"
#include "main.h"

namespace {

class HostFunctions : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(boot_system(""), 0); }
};

TEST_F(HostFunctions, PublishedBeforeTheChunkRuns)
{
    const char *names[] = {"clear_screen", "putpixel", "swap_buffers", "outb", "inb", "setmaskhook",
                           "loader", "get_timer_ticks", "get_keyboard_interrupt", "hlt"};
    for (const char *name : names)
        EXPECT_EQ(lua_eval(std::string("type(") + name + ")"), "function") << name;
    EXPECT_EQ(lua_eval("DISPLAY_WIDTH"), "16");
    EXPECT_EQ(lua_eval("DISPLAY_HEIGHT"), "8");
    EXPECT_EQ(lua_eval("type(package.loaded.lsqlite3)"), "table");
    EXPECT_EQ(lua_eval("rawget(_G, 'lsqlite3')"), "nil");
}

struct outb_case {
    const char *args;
    uint16_t port;
    uint8_t value;
};

// The port: truncated to 64 bits, low 16 used. The value: truncated to 32
// bits (0 when it does not fit), low 8 used.
const outb_case outb_cases[] = {
    {"0xe9, 65", 0xe9, 65},
    {"0xe9, 256", 0xe9, 0},
    {"0xe9, -1", 0xe9, 255},
    {"0xe9, 12.9", 0xe9, 12},
    {"0xe9, -12.9", 0xe9, 244},
    {"0xe9, 2^31 + 1", 0xe9, 0},
    {"0xe9, -2^31 + 1", 0xe9, 1},
    {"0xe9, 0/0", 0xe9, 0},
    {"'233', '66'", 0xe9, 66},
    {"0x100e9, 67", 0xe9, 67},
    {"-1, 68", 0xffff, 68},
    {"0/0, 69", 0, 69},
    {"2^63, 70", 0, 70},
    {"0x3f8.8, 71", 0x3f8, 71},
    {"{}, 72", 0, 72},
};

TEST_F(HostFunctions, OutbConvertsItsArguments)
{
    for (const outb_case &c : outb_cases) {
        SCOPED_TRACE(c.args);
        fake_machine_reset();
        fake_machine.port_written[c.port] = 0xcc;
        ASSERT_EQ(run_lua(std::string("outb(") + c.args + ")"), "");
        EXPECT_EQ(fake_machine.port_writes, 1u);
        EXPECT_EQ(fake_machine.port_written[c.port], c.value);
    }
    fake_machine_reset();
    ASSERT_EQ(run_lua("outb()"), "");
    EXPECT_EQ(fake_machine.port_writes, 1u);
}

TEST_F(HostFunctions, InbReadsOneByte)
{
    fake_machine.port_input[0x60] = 0x9e;
    fake_machine.port_input[0] = 7;
    EXPECT_EQ(lua_eval("inb(0x60)"), "158");
    EXPECT_EQ(lua_eval("inb('96') + inb(0x10060)"), "316");
    EXPECT_EQ(lua_eval("inb()"), "7");
    EXPECT_EQ(lua_eval("select('#', inb(1))"), "1");
}

TEST_F(HostFunctions, TimerTicks)
{
    tick_count = (1ull << 40) + 3;
    EXPECT_EQ(lua_eval("get_timer_ticks() == 2^40 + 3"), "true");
    tick_count = 0;
    EXPECT_EQ(lua_eval("get_timer_ticks()"), "0");
}

TEST_F(HostFunctions, HltHalts)
{
    ASSERT_EQ(run_lua("hlt() hlt()"), "");
    EXPECT_EQ(fake_machine.halts, 2u);
}

TEST_F(HostFunctions, KeyboardQueueDrainsInOrder)
{
    const uint32_t keys[] = {0x1e, 0x9e, 0x30, 0xb0};
    for (uint32_t i = 0; i < 4; i++)
        scancode_queue[i] = keys[i];
    scancode_count = 4;
    EXPECT_EQ(lua_eval("table.concat(get_keyboard_interrupt(), ',')"), "30,158,48,176");
    EXPECT_EQ(scancode_count, 0u);
    EXPECT_TRUE(fake_machine.interrupts_enabled);
    EXPECT_EQ(lua_eval("#get_keyboard_interrupt()"), "0");
    for (uint32_t i = 0; i < SCANCODE_QUEUE_SIZE; i++)
        scancode_queue[i] = i + 1;
    scancode_count = SCANCODE_QUEUE_SIZE;
    EXPECT_EQ(lua_eval("table.concat(get_keyboard_interrupt(), ',')"), "1,2,3,4,5,6,7,8");
}

// A state whose allocator can be made to refuse.
bool refuse_allocations;

void *refusing_alloc(void *, void *block, size_t, size_t new_size)
{
    if (new_size == 0) {
        free(block);
        return nullptr;
    }
    if (refuse_allocations)
        return nullptr;
    return realloc(block, new_size);
}

TEST(HostFunctionsOutOfMemory, KeyboardTableFailureKeepsTheQueueAndInterrupts)
{
    fake_machine_reset();
    refuse_allocations = false;
    lua_State *L = lua_newstate(refusing_alloc, nullptr);
    luaL_openlibs(L);
    host_register(L);
    scancode_queue[0] = 0x1c;
    scancode_count = 1;
    lua_getglobal(L, "get_keyboard_interrupt");
    refuse_allocations = true;
    EXPECT_EQ(lua_pcall(L, 0, 1, 0), LUA_ERRMEM);
    refuse_allocations = false;
    EXPECT_TRUE(fake_machine.interrupts_enabled);
    EXPECT_EQ(scancode_count, 1u) << "nothing was taken";
    lua_close(L);
}

TEST_F(HostFunctions, MaskHookPreemptsEveryCountInstructions)
{
    ASSERT_EQ(run_lua(R"(
        n = 0
        co = coroutine.create(function() while true do n = n + 1 end end)
        setmaskhook(co, 1000)
        steps, results = {}, {}
        for i = 1, 4 do
            local before = n
            local r = table.pack(coroutine.resume(co))
            results[i] = tostring(r[1]) .. '/' .. r.n
            steps[i] = n - before
        end
    )"), "");
    EXPECT_EQ(lua_eval("table.concat(results, ' ')"), "true/1 true/1 true/1 true/1");
    EXPECT_EQ(lua_eval("coroutine.status(co)"), "suspended");
    // The same slice each time, continuing where the last one stopped.
    EXPECT_EQ(lua_eval("steps[2] == steps[3] and steps[3] == steps[4] and steps[2] > 100 and steps[2] < 1000"),
              "true");
}

TEST_F(HostFunctions, MaskHookNeedsAThread)
{
    EXPECT_EQ(run_lua("setmaskhook(nil, 10) setmaskhook(5, 10) setmaskhook()"), "");
    EXPECT_EQ(lua_eval("debug.gethook()"), "nil");
}

TEST_F(HostFunctions, MaskHookCannotYieldAcrossACall)
{
    ASSERT_EQ(run_lua(R"(
        co = coroutine.create(function()
            local t = {}
            for i = 1, 200 do t[i] = (i * 7919) % 200 end
            table.sort(t, function(a, b) return a < b end)
        end)
        setmaskhook(co, 50)
        repeat ok, err = coroutine.resume(co) until not ok or coroutine.status(co) == 'dead'
    )"), "");
    EXPECT_EQ(lua_eval("ok"), "false");
    EXPECT_EQ(lua_eval("err:match('attempt to yield across a C%-call boundary$') ~= nil"), "true") << lua_eval("err");
}

}  // namespace
