#include <gtest/gtest.h>

#include <unistd.h>

#include "fake_machine.h"
#include "host.h"
#include "kernel_support.h"
#include "main.h"
#include "serial.h"
#include "uart.h"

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

// The scancodes as Lua sees them: the string's bytes, comma-separated.
constexpr char TAKE_SCANCODES[] = "table.concat({get_keyboard_interrupt():byte(1, -1)}, ',')";

TEST_F(HostFunctions, KeyboardQueueDrainsInOrder)
{
    const uint32_t keys[] = {0x1e, 0x9e, 0x30, 0xb0};
    for (uint32_t i = 0; i < 4; i++)
        scancode_queue[i] = keys[i];
    scancode_count = 4;
    EXPECT_EQ(lua_eval(TAKE_SCANCODES), "30,158,48,176");
    EXPECT_EQ(scancode_count, 0u);
    EXPECT_TRUE(fake_machine.interrupts_enabled);
    EXPECT_EQ(lua_eval("get_keyboard_interrupt() == ''"), "true");
    std::string full;
    for (uint32_t i = 0; i < SCANCODE_QUEUE_SIZE; i++) {
        scancode_queue[i] = (i + 1) % 256;
        full += (i > 0 ? "," : "") + std::to_string((i + 1) % 256);
    }
    scancode_count = SCANCODE_QUEUE_SIZE;
    EXPECT_EQ(lua_eval(TAKE_SCANCODES), full);
}

// A key whose interrupt comes while the drain copies the queue out.
void key_arrives_once()
{
    fake_machine.on_interrupts_enabled = nullptr;
    scancode_queue[scancode_count] = 0x1c;
    scancode_count = scancode_count + 1;
}

TEST_F(HostFunctions, KeyboardKeyArrivingDuringTheDrainWaitsForTheNext)
{
    scancode_queue[0] = 0x1e;
    scancode_queue[1] = 0x9e;
    scancode_count = 2;
    fake_machine.on_interrupts_enabled = key_arrives_once;
    EXPECT_EQ(lua_eval(TAKE_SCANCODES), "30,158");
    EXPECT_EQ(scancode_count, 1u);
    EXPECT_EQ(lua_eval(TAKE_SCANCODES), "28");
    EXPECT_EQ(scancode_count, 0u);
}

// An idle system asks at every pass: with nothing queued the call must not
// feed the collector, or a stopped collector would see the heap grow.
TEST_F(HostFunctions, KeyboardQueueEmptyAllocatesNothing)
{
    ASSERT_EQ(run_lua(R"(
        collectgarbage("stop")
        -- The empty string, which the system's own code holds as a constant.
        local empty = ""
        local before = collectgarbage("count")
        for _ = 1, 1000 do get_keyboard_interrupt() end
        grown = collectgarbage("count") - before
        collectgarbage("restart")
    )"), "");
    EXPECT_EQ(lua_eval("grown"), "0");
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

TEST(HostFunctionsOutOfMemory, KeyboardStringFailureKeepsTheQueueAndInterrupts)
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

// Lua code that C calls back, where the thread cannot yield: each body is
// the whole task, returning a value that proves it ran to completion.
struct callback_case {
    const char *name;
    const char *body;
    const char *result;
};

const callback_case callback_cases[] = {
    {"sort comparator", R"(
        local t = {}
        for i = 1, 2000 do t[i] = (i * 7919) % 2000 end
        table.sort(t, function(a, b) return a > b end)
        return t[1] .. ' ' .. t[2000])",
     "1999 0"},
    {"gsub replacement", R"(
        local text = ('abc'):rep(3000)
        local out, n = text:gsub('b', function(c) local x = 0 for i = 1, 5 do x = x + i end return 'B' end)
        return out:sub(1, 6) .. ' ' .. n)",
     "aBcaBc 3000"},
    {"__tostring reached from C", R"(
        local slow = setmetatable({}, {__tostring = function()
            local s = 0 for i = 1, 5000 do s = s + i end return 'slow ' .. s end})
        return tostring(slow))",
     "slow 12502500"},
    {"SQLite row callback", R"(
        local db = require('lsqlite3').open_memory()
        db:exec('CREATE TABLE t (x); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000) INSERT INTO t SELECT i FROM c')
        local sum = 0
        db:exec('SELECT x FROM t', function(_, _, values) sum = sum + values[1] return 0 end)
        return sum)",
     "2001000"},
    {"explicit pcall inside a comparator", R"(
        local t = {}
        for i = 1, 300 do t[i] = (i * 7919) % 300 end
        table.sort(t, function(a, b) local ok, r = pcall(function() return a < b end) return r end)
        return t[1] .. ' ' .. t[300])",
     "0 299"},
};

// Callbacks run to completion under a short slice, and the task is still
// preempted in the loop after them: it takes many resumes, each returning
// no values.
TEST_F(HostFunctions, MaskHookLetsCallbacksRunOn)
{
    for (const callback_case &c : callback_cases) {
        ASSERT_EQ(run_lua(std::string(R"(
            local function body() )") + c.body + R"( end
            co = coroutine.create(function()
                local result = body()
                for i = 1, 1000 do end
                return result
            end)
            setmaskhook(co, 100)
            resumes, quiet = 0, true
            repeat
                resumes = resumes + 1
                local r = table.pack(coroutine.resume(co))
                ok, result = r[1], r[2]
                if coroutine.status(co) ~= 'dead' and r.n ~= 1 then quiet = false end
            until coroutine.status(co) == 'dead'
        )"), "") << c.name;
        EXPECT_EQ(lua_eval("ok"), "true") << c.name << ": " << lua_eval("result");
        EXPECT_EQ(lua_eval("result"), c.result) << c.name;
        EXPECT_EQ(lua_eval("quiet"), "true") << c.name << ": a preemption yielded values";
        EXPECT_EQ(lua_eval("resumes > 5"), "true") << c.name << ": " << lua_eval("resumes");
    }
}

// Once the callback has returned, the task yields at the first new line,
// before the loop after it runs once; then the slice is its own again.
TEST_F(HostFunctions, MaskHookYieldsSoonAfterTheCallback)
{
    ASSERT_EQ(run_lua(R"(
        sorted, lines = false, 0
        co = coroutine.create(function()
            local t = {}
            for i = 1, 300 do t[i] = (i * 7919) % 300 end
            table.sort(t, function(a, b) return a < b end) sorted = true
            while true do
                lines = lines + 1
            end
        end)
        setmaskhook(co, 50)
        repeat coroutine.resume(co) until sorted or coroutine.status(co) == 'dead'
        after_sort = lines
        coroutine.resume(co)
        slice = lines - after_sort
    )"), "");
    EXPECT_EQ(lua_eval("after_sort"), "0");
    EXPECT_EQ(lua_eval("select(3, debug.gethook(co))"), "50");
    EXPECT_EQ(lua_eval("slice > 5 and slice < 50"), "true") << lua_eval("slice");
}

// Only the hook is lenient: a program's own yield where Lua cannot yield is
// still Lua's error, and a hook on the main thread never yields nor raises.
TEST_F(HostFunctions, MaskHookLeavesExplicitYieldsAlone)
{
    ASSERT_EQ(run_lua(R"(
        co = coroutine.create(function()
            table.sort({3, 2, 1}, function(a, b) coroutine.yield() return a < b end)
        end)
        setmaskhook(co, 1000)
        ok, err = coroutine.resume(co)
        setmaskhook(coroutine.running(), 10)
        local s = 0
        for i = 1, 1000 do s = s + i end
        main_sum = s
        debug.sethook()
    )"), "");
    EXPECT_EQ(lua_eval("ok"), "false");
    EXPECT_EQ(lua_eval("err:match('attempt to yield across a C%-call boundary$') ~= nil"), "true") << lua_eval("err");
    EXPECT_EQ(lua_eval("main_sum"), "500500");
}

// A UART with one byte for the receive interrupt to take.
bool serial_byte_ready;

uint8_t one_serial_byte(uint16_t port)
{
    if (port == UART_LINE_STATUS)
        return serial_byte_ready ? STATUS_DATA_READY : 0;
    if (port == UART_DATA)
        serial_byte_ready = false;
    return 0;
}

struct switch_case {
    const char *what;
    const char *published;  // set_next_switch's arguments, or null for no call
    uint64_t published_at;  // the tick count when they were published
    uint64_t now;           // and at the count
    bool key, ctrl_c, serial_byte;
    bool yields;
};

const switch_case switch_cases[] = {
    {"nothing published: every count", nullptr, 0, 7, false, false, false, true},
    {"before the tick", "100", 0, 99, false, false, false, false},
    {"at the tick", "100", 0, 100, false, false, false, true},
    {"past the tick", "100", 0, 5000, false, false, false, true},
    {"no tick: the last one", "2^64", 0, 1ull << 62, false, false, false, false},
    {"below 0", "-5", 0, 0, false, false, false, true},
    {"NaN", "0/0", 0, 0, false, false, false, true},
    {"within the slice", "1000, 2", 50, 51, false, false, false, false},
    {"the slice's end first", "1000, 2", 50, 52, false, false, false, true},
    {"the tick first", "60, 20", 50, 60, false, false, false, true},
    {"a nil slice is none", "1000, nil", 50, 999, false, false, false, false},
    {"a slice that would wrap", "1000, 2^70", 50, 999, false, false, false, false},
    {"a key waits", "100", 0, 99, true, false, false, true},
    {"Ctrl+C noted", "100", 0, 99, false, true, false, true},
    {"a serial byte waits", "100", 0, 99, false, false, true, true},
};

// The count hook gives up the processor only when a switch is due: then
// the loop's first slice ends in a yield, otherwise it runs to its end.
TEST(KernelRoutines, MaskHookYieldsOnlyWhenASwitchIsDue)
{
    for (const switch_case &c : switch_cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(boot_system("kernel = ..."), 0);
        serial_init();
        tick_count = c.published_at;
        if (c.published != nullptr) {
            ASSERT_EQ(run_lua(std::string("kernel.set_next_switch(") + c.published + ")"), "");
        }
        tick_count = c.now;
        scancode_count = c.key ? 1 : 0;
        interrupt_noted = c.ctrl_c ? 1 : 0;
        if (c.serial_byte) {
            serial_byte_ready = true;
            fake_machine.on_inb = one_serial_byte;
            serial_interrupt();
            fake_machine.on_inb = nullptr;
        }
        EXPECT_EQ(switch_due(), c.yields);
        ASSERT_EQ(run_lua(R"(
            co = coroutine.create(function() for i = 1, 20000 do end end)
            setmaskhook(co, 100)
            coroutine.resume(co)
        )"), "");
        EXPECT_EQ(lua_eval("coroutine.status(co)"), c.yields ? "suspended" : "dead");
        serial_drop(serial_waiting());
        fake_machine_reset();
    }
}

// task_fields agrees with type, rawget and coroutine.status on records of
// every kind, a running and a normal coroutine among them.
TEST(KernelRoutines, TaskFieldsReadRecordsAsTheSchedulerWould)
{
    ASSERT_EQ(boot_system("kernel = ..."), 0);
    ASSERT_EQ(run_lua(R"(
        function fields(task)
          local results = table.pack(kernel.task_fields(task))
          if results.n > 0 and rawequal(results[1], rawget(task, "co")) then
            results[1] = "co"
          end
          for i = 1, results.n do results[i] = tostring(results[i]) end
          return table.concat(results, " ")
        end
        fresh = coroutine.create(function() end)
        yielded = coroutine.create(function() coroutine.yield() end)
        coroutine.resume(yielded)
        dead = coroutine.create(function() end)
        coroutine.resume(dead)
        failed = coroutine.create(function() error("x") end)
        coroutine.resume(failed)
        function seen_from_inside()
          local inner, outer
          outer = coroutine.create(function()
            inner = coroutine.create(function() return fields({co = outer, wait_until = 1}) end)
            return fields({co = coroutine.running(), wait_until = 1}), select(2, coroutine.resume(inner))
          end)
          local _, running, normal = coroutine.resume(outer)
          return running .. ", " .. normal
        end
    )"), "");
    const struct {
        const char *record, *expected;
    } cases[] = {
        {"{co = fresh, wait_until = 5}", "co 5 true"},
        {"{co = yielded, wait_until = -1.5}", "co -1.5 true"},
        {"{co = dead, wait_until = 0}", "co 0 false"},
        {"{co = failed, wait_until = 0}", "co 0 false"},
        {"{co = yielded, wait_until = '5'}", ""},
        {"{co = print, wait_until = 5}", ""},
        {"{wait_until = 5}", ""},
        {"setmetatable({}, {__index = {co = yielded, wait_until = 5}})", ""},
        {"'a task'", ""},
        {"nil", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(lua_eval(std::string("fields(") + c.record + ")"), c.expected);
    }
    EXPECT_EQ(lua_eval("seen_from_inside()"), "co 1 false, co 1 false");
}

// stands_in_lua agrees with debug.getinfo on coroutines in every state:
// one the count hook suspended, one that yielded by itself, inside a pcall
// or from a C function's continuation, one not started, one finished, one
// that failed in a Lua function or in a C one, and the running one.
TEST(KernelRoutines, StandsInLuaAsGetinfoSees)
{
    ASSERT_EQ(boot_system("kernel = ..."), 0);
    ASSERT_EQ(run_lua(R"(
        local function started(f, hook)
          local co = coroutine.create(f)
          if hook then setmaskhook(co, 10) end
          coroutine.resume(co)
          return co
        end
        local cases = {
          started(function() while true do end end, true),
          started(function() for i = 1, 1e6 do local t = {} end end, true),
          started(function() coroutine.yield() end),
          started(function() pcall(coroutine.yield) end),
          started(function() table.sort({3, 2, 1}, function(a, b) coroutine.yield() return a < b end) end),
          started(function() error("x") end),
          started(function() error({}) end),
          started(string.rep),
          started(function() end),
          coroutine.create(function() end),
        }
        mismatches = {}
        local function compare(i, co)
          local top = debug.getinfo(co, 0, "S")
          local want = top ~= nil and top.what ~= "C"
          if kernel.stands_in_lua(co) ~= want then
            mismatches[#mismatches + 1] = i .. ' is not ' .. tostring(want)
          end
        end
        for i, co in ipairs(cases) do compare(i, co) end
        coroutine.wrap(function() compare('running', coroutine.running()) end)()
        compare('main', coroutine.running())
        hooked_in_lua = kernel.stands_in_lua(cases[1])
        mismatches = table.concat(mismatches, '; ')
    )"), "");
    EXPECT_EQ(lua_eval("mismatches"), "");
    EXPECT_EQ(lua_eval("hooked_in_lua"), "true");
    EXPECT_NE(run_lua("kernel.stands_in_lua(print)"), "");
}

// survey counts what the scheduler's own loop over task_fields counted,
// over lists of every kind of record, read up to the first nil as Lua
// indexes them.
TEST(KernelRoutines, SurveyCountsAsALoopOverTheRecordsWould)
{
    ASSERT_EQ(boot_system("kernel = ..."), 0);
    ASSERT_EQ(run_lua(R"(
        function loop(list, now)
          local ready, earliest, i = 0, math.huge, 1
          while list[i] ~= nil do
            local co, wait_until, suspended = kernel.task_fields(list[i])
            if co and suspended then
              if wait_until <= now then
                ready = ready + 1
              elseif wait_until < earliest then
                earliest = wait_until
              end
            end
            i = i + 1
          end
          return ready .. " " .. earliest
        end
        function both(list, now)
          local ready, earliest = kernel.survey(list, now)
          return ready .. " " .. earliest .. ", " .. loop(list, now)
        end
        fresh = coroutine.create(function() end)
        yielded = coroutine.create(function() coroutine.yield() end)
        coroutine.resume(yielded)
        dead = coroutine.create(function() end)
        coroutine.resume(dead)
        function at(tick, co) return {co = co or yielded, wait_until = tick} end
    )"), "");
    const struct {
        const char *list, *now, *expected;
    } cases[] = {
        {"{}", "0", "0 inf, 0 inf"},
        {"{at(3), at(5, fresh), at(4), at(9), at(0, dead), at(-1, dead)}", "3", "1 4, 1 4"},
        {"{at(0/0), at(2), {co = yielded, wait_until = '1'}, {co = print, wait_until = 1}, 'x', at(7)}",
         "2", "1 7, 1 7"},
        {"{at(1), nil, at(1)}", "1", "1 inf, 1 inf"},
        {"setmetatable({at(1)}, {__index = function(_, i) if i == 2 then return at(6) end end})", "1",
         "1 6, 1 6"},
        {"{at(-math.huge), at(math.huge)}", "-math.huge", "1 inf, 1 inf"},
        {"{at(5), at(5)}", "0/0", "0 5, 0 5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(lua_eval(std::string("both(") + c.list + ", " + c.now + ")"), c.expected);
    }
}

// resume_task gives what coroutine.resume, coroutine.status and a raw,
// type-checked read of wait_until give afterwards, for twin tasks made
// from the same body; the body sees its record as task.
TEST(KernelRoutines, ResumeTaskResumesAsCoroutineResumeWould)
{
    ASSERT_EQ(boot_system("kernel = ..."), 0);
    ASSERT_EQ(run_lua(R"(
        function twin(body, runs)
          local task = {wait_until = 0}
          task.co = coroutine.create(load("local task = ... return " .. body)(task))
          for _ = 2, runs do
            coroutine.resume(task.co)
          end
          return task, task.co
        end
        function said(ok, value, woken)
          return tostring(ok) .. " " .. (type(value) == "table" and "a table" or tostring(value))
            .. " " .. tostring(woken)
        end
        function both(body, runs)
          local task, co = twin(body, runs)
          local kernel_road = said(kernel.resume_task(task, co, math.huge))
          task, co = twin(body, runs)
          local ok, value = coroutine.resume(co)
          local woken = rawget(task, "wait_until")
          if ok then
            value = coroutine.status(co) == "suspended"
            woken = type(woken) == "number" and woken or nil
          else
            woken = nil
          end
          return kernel_road .. ", " .. said(ok, value, woken)
        end
    )"), "");
    const struct {
        const char *body;
        int runs;
        const char *expected;
    } cases[] = {
        {"function() coroutine.yield(1, 2, 3) end", 1, "true true 0, true true 0"},
        {"function() return 1, 2 end", 1, "true false 0, true false 0"},
        {"function() rawset(task, 'wait_until', 12) coroutine.yield() end", 1,
         "true true 12, true true 12"},
        {"function() task.wait_until = 'soon' coroutine.yield() end", 1, "true true nil, true true nil"},
        {"function() task.co, task.wait_until = print, 3 end", 1, "true false 3, true false 3"},
        {"function() coroutine.yield(table.unpack({}, 1, 5000)) end", 1, "true true 0, true true 0"},
        {"function() error('x', 0) end", 1, "false x nil, false x nil"},
        {"function() error({}) end", 1, "false a table nil, false a table nil"},
        {"function() error() end", 1, "false nil nil, false nil nil"},
        {"function() end", 2,
         "false cannot resume dead coroutine nil, false cannot resume dead coroutine nil"},
        {"function() coroutine.yield() task.wait_until = 4 end", 2, "true false 4, true false 4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(lua_eval(std::string("both(\"") + c.body + "\", " + std::to_string(c.runs) + ")"),
                  c.expected);
    }
}

// resume_task publishes the slice as set_next_switch does, before the task
// runs: the count hook preempts the task from then on.
TEST(KernelRoutines, ResumeTaskPublishesTheSlice)
{
    const struct {
        const char *published;
        uint64_t not_yet, due;
    } cases[] = {
        {"1000, 2", 51, 52},
        {"1000, nil", 999, 1000},
        {"60, 20", 59, 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.published);
        ASSERT_EQ(boot_system("kernel = ..."), 0);
        tick_count = 50;
        ASSERT_EQ(run_lua(std::string("co = coroutine.create(function() end) "
                                      "kernel.resume_task({}, co, ") + c.published + ")"), "");
        tick_count = c.not_yet;
        EXPECT_FALSE(switch_due());
        tick_count = c.due;
        EXPECT_TRUE(switch_due());
        fake_machine_reset();
    }
}

// sleep sets the wake-up tick of the caller's own whole record and yields,
// giving true once resumed; elsewhere it only yields, and with ticks that
// are not a number it leaves the record to Lua at once.
TEST(KernelRoutines, SleepSetsOnlyTheCallersOwnRecord)
{
    ASSERT_EQ(boot_system("kernel = ..."), 0);
    ASSERT_EQ(run_lua(R"(
        function slept(record, ticks, own)
          local task = load("return " .. record)()
          local co = coroutine.create(function()
            if own then
              task.co = coroutine.running()
            end
            return kernel.sleep(task, 100, ticks)
          end)
          local _, first = coroutine.resume(co)
          local status = coroutine.status(co)
          local _, again = coroutine.resume(co)
          return tostring(first) .. " " .. status .. " " .. tostring(again) .. " "
            .. tostring(type(task) == "table" and rawget(task, "wait_until"))
        end
    )"), "");
    const struct {
        const char *record, *ticks;
        bool own;
        const char *expected;
    } cases[] = {
        {"{wait_until = 0}", "5", true, "nil suspended true 105"},
        {"{wait_until = 0}", "-0.5", true, "nil suspended true 99.5"},
        {"{wait_until = 0}", "'5'", true, "false dead cannot resume dead coroutine 0"},
        {"{wait_until = 0}", "nil", true, "false dead cannot resume dead coroutine 0"},
        {"{wait_until = 0, co = coroutine.create(print)}", "5", false, "nil suspended true 0"},
        {"{wait_until = '0'}", "5", true, "nil suspended true 0"},
        {"'a task'", "5", false, "nil suspended true false"},
        {"nil", "5", false, "nil suspended true false"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.record) + ", " + c.ticks);
        EXPECT_EQ(lua_eval(std::string("slept([[") + c.record + "]], " + c.ticks + ", "
                           + (c.own ? "true" : "false") + ")"),
                  c.expected);
    }
    EXPECT_EQ(run_lua("kernel.sleep(nil, 0, 5)"), "attempt to yield from outside a coroutine");
}

// Where a slice ends and the thread cannot yield, the main chunk's function
// is called: a string it gives is raised there; nothing else it gives or
// raises changes the thread. Where the thread can yield it is not called.
TEST(KernelRoutines, SliceOverrunRaisesWhatItGives)
{
    ASSERT_EQ(boot_system("kernel = ..."), 0);
    ASSERT_EQ(run_lua(R"(
        calls = 0
        local answers = {5, {}, 'stop here'}
        kernel.set_slice_overrun(function()
            calls = calls + 1
            if calls == 1 then error('not raised') end
            return answers[calls - 1]
        end)
        local free = coroutine.create(function() for i = 1, 10000 do end end)
        setmaskhook(free, 100)
        repeat coroutine.resume(free) until coroutine.status(free) == 'dead'
        free_calls = calls
        co = coroutine.create(function()
            table.sort({3, 2, 1}, function(a, b) while true do end end)
        end)
        setmaskhook(co, 100)
        ok, err = coroutine.resume(co)
    )"), "");
    EXPECT_EQ(lua_eval("free_calls"), "0");
    EXPECT_EQ(lua_eval("ok"), "false");
    EXPECT_EQ(lua_eval("err"), "stop here");
    EXPECT_EQ(lua_eval("calls"), "4");
}

// Ends the endless loop of the test below: the exit status tells how many
// runs there were and whether the last one found the main thread unhooked.
int report_runs(lua_State *L)
{
    lua_getglobal(L, "runs");
    int runs = (int)lua_tointeger(L, -1);
    _exit(runs * 10 + (lua_gethook(L) == nullptr));
}

TEST(KernelRoutines, KeepRunningStartsAgainWhateverEscapes)
{
    EXPECT_EXIT(
        {
            boot_system("kernel = ...");
            lua_register(main_state, "report_runs", report_runs);
            run_lua(R"(
                runs = 0
                kernel.keep_running(function()
                    runs = runs + 1
                    if runs == 1 then error('raised') end
                    if runs == 2 then
                        -- A hook on the main thread that raises at every
                        -- instruction, even in a handler.
                        debug.sethook(function() error('hooked') end, '', 1)
                        while true do end
                    end
                    report_runs()
                end)
            )");
            _exit(1);
        },
        testing::ExitedWithCode(31), "");
}

// main reads the battery clock before Lua starts; the fake machine's CMOS
// reads 0 everywhere, which is no valid time, and the main chunk is told
// why the clock starts at the epoch.
TEST(KernelRoutines, ClockNoteSaysWhyTheTimeStartsAtTheEpoch)
{
    ASSERT_EQ(boot_system("kernel = ..."), 0);
    EXPECT_EQ(lua_eval("kernel.clock_note()"),
              "clock: the battery clock holds no valid time; the time starts at 1970-01-01 "
              "00:00:00 UTC");
}

}  // namespace
