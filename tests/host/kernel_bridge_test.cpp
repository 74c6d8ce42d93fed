#include <string.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include "fake_machine.h"
#include "kernel_support.h"
#include "main.h"
#include "syscall_dispatch.h"

namespace {

// The userland's side of the bridge, scripted: each function records its
// call in `calls` and answers with a global the test sets.
const char *RECORDING_CHUNK = R"(
    calls = {}
    function record(...)
        local fields = {}
        for i = 1, select('#', ...) do
            local v = select(i, ...)
            fields[i] = type(v) == 'table' and (v.name or 'table') or tostring(v)
        end
        calls[#calls + 1] = table.concat(fields, ' ')
    end
    function write(fd, data) record('write', fd, data) return write_result or #data end
    function read(fd, count) record('read', fd, count) return read_result end
    function open(path, flags, mode) record('open', path, flags, mode) return open_result end
    function lseek(fd, offset, whence) record('lseek', fd, offset, whence) return lseek_result end
)";

long sys(long number, long a1 = 0, long a2 = 0, long a3 = 0)
{
    return syscall_dispatch(number, a1, a2, a3, 0, 0, 0);
}

long sys_text(long number, long fd, const std::string &text)
{
    return sys(number, fd, (long)text.data(), (long)text.size());
}

struct io_element {
    const void *base;
    size_t length;
};

class Bridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(boot_system(RECORDING_CHUNK), 0);
        fake_machine.debug_breaks = 0;
        top = lua_gettop(main_state);
    }
    void TearDown() override { EXPECT_EQ(lua_gettop(main_state), top) << "stack left unbalanced"; }
    std::string calls() { return lua_eval("table.concat(calls, '; ')"); }
    void set(const std::string &assignment) { ASSERT_EQ(run_lua(assignment), ""); }
    long open_record(const char *name)
    {
        set(std::string("open_result = {name = '") + name + "'}");
        return sys(SYS_open, (long)name, 0, 0);
    }
    int top;
};

TEST_F(Bridge, WritevSplitsIntoWrites)
{
    io_element vector[] = {{"hi", 2}, {"", 0}};
    EXPECT_EQ(sys(SYS_writev, 1, (long)vector, 2), 2);
    EXPECT_EQ(calls(), "write 1 hi; write 1 ");
    set("calls = {}");
    io_element three[] = {{"ab", 2}, {"c\n", 2}, {"d", 1}};
    EXPECT_EQ(sys(SYS_writev, 1, (long)three, 3), 5);
    EXPECT_EQ(calls(), "write 1 ab; write 1 c\n; write 1 d");
}

TEST_F(Bridge, WritevWithoutElementsCallsNothing)
{
    io_element vector[] = {{"x", 1}};
    EXPECT_EQ(sys(SYS_writev, 1, (long)vector, 0), 0);
    EXPECT_EQ(sys(SYS_writev, 1, (long)vector, -1), 0);
    EXPECT_EQ(sys(SYS_writev, 1, (long)vector, 0xffffffff00000000), 0);  // low 32 bits: 0
    EXPECT_EQ(calls(), "");
}

TEST_F(Bridge, WritevCountsAFailedElementAsMinusOne)
{
    set("function write(fd, data) if data == 'bad' then error('no') end return #data end");
    io_element vector[] = {{"abc", 3}, {"bad", 3}, {"de", 2}};
    EXPECT_EQ(sys(SYS_writev, 1, (long)vector, 3), 4);
}

TEST_F(Bridge, StandardErrorIsTheConsole)
{
    io_element vector[] = {{"oops\n", 5}};
    EXPECT_EQ(sys(SYS_writev, 2, (long)vector, 1), 5);
    EXPECT_EQ(calls(), "write 1 oops\n");
}

TEST_F(Bridge, WriteHandsOverEveryByte)
{
    EXPECT_EQ(sys(SYS_write, 1, (long)"ignored", 0), 0);
    EXPECT_EQ(sys_text(SYS_write, 1, std::string("a\0b", 3)), 3);
    EXPECT_EQ(lua_eval("#calls .. calls[1] .. '|' .. #calls[2]"), "2write 1 |11");
}

struct result_case {
    const char *lua_result;
    long expected;
};

TEST_F(Bridge, WriteResultIsA32BitInteger)
{
    const result_case cases[] = {
        {"7", 7}, {"'12'", 12}, {"nil", 0}, {"{}", 0}, {"3.9", 3}, {"-3.9", -3}, {"2^31", 0}, {"0/0", 0},
    };
    for (const result_case &c : cases) {
        SCOPED_TRACE(c.lua_result);
        set(std::string("function write() return ") + c.lua_result + " end");
        EXPECT_EQ(sys_text(SYS_write, 1, "data"), c.expected);
    }
}

TEST_F(Bridge, ReadStoresTheResultAsText)
{
    long fd = open_record("file");
    ASSERT_GT(fd, 2);
    struct read_case {
        const char *lua_result;
        size_t count;
        std::string stored;
    };
    const read_case cases[] = {
        {"256", 256, "256"},
        {"'hello'", 256, "hello"},
        {"'hello'", 3, "hel"},
        {"''", 16, ""},
        {"nil", 16, ""},
        {"{}", 16, ""},
        {"'a\\0b'", 16, std::string("a\0b", 3)},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.lua_result);
        set(std::string("read_result = ") + c.lua_result);
        char buffer[256];
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(sys(SYS_read, fd, (long)buffer, (long)c.count), (long)c.stored.size());
        EXPECT_EQ(std::string(buffer, c.stored.size()), c.stored);
        EXPECT_EQ(buffer[c.stored.size()], '#') << "no terminating zero";
    }
    EXPECT_EQ(lua_eval("calls[2]"), "read file 256");
}

TEST_F(Bridge, StandardStreamsThatCannotBeUsed)
{
    char buffer[16];
    for (long fd : {0, 1, 2}) {
        EXPECT_EQ(sys(SYS_read, fd, (long)buffer, sizeof buffer), -1);
        EXPECT_EQ(sys(SYS_lseek, fd, 0, 0), -1);
    }
    EXPECT_EQ(sys_text(SYS_write, 0, "in"), -1);
    EXPECT_EQ(calls(), "");
}

TEST_F(Bridge, OpenMakesDescriptorsFromFour)
{
    // The registry's keys 1 and 2 are Lua's and 3 is the binding's.
    EXPECT_EQ(open_record("urandom"), 4);
    set("open_result = -1");
    EXPECT_EQ(sys(SYS_open, (long)"missing", 0, 0), -1);
    set("open_result = nil");
    EXPECT_EQ(sys(SYS_open, (long)"missing", 0, 0), -1);
    EXPECT_EQ(open_record("second"), 5) << "a refused open takes no key";
    EXPECT_EQ(lua_eval("calls[1]"), "open urandom 0 0");
}

TEST_F(Bridge, OpenPassesPathFlagsAndMode)
{
    set("open_result = {name = 'x'}");
    EXPECT_EQ(sys(SYS_open, (long)"/etc/localtime", 526336, 0), 4);
    EXPECT_EQ(sys(SYS_open, 0, 0xffffffff00000042, 0600), 5);
    EXPECT_EQ(calls(), "open /etc/localtime 526336 0; open nil 66 384");
}

TEST_F(Bridge, ClosedDescriptorsKeepWorking)
{
    long fd = open_record("log");
    EXPECT_EQ(sys(SYS_close, fd), 0);
    EXPECT_EQ(sys_text(SYS_write, fd, "after"), 5);
    set("lseek_result = 9");
    EXPECT_EQ(sys(SYS_lseek, fd, -2, 1), 9);
    EXPECT_EQ(lua_eval("calls[2] .. '; ' .. calls[3]"), "write log after; lseek log -2 1");
}

TEST_F(Bridge, UnknownDescriptorPassesNil)
{
    EXPECT_EQ(sys_text(SYS_write, 77, "x"), 1);
    EXPECT_EQ(calls(), "write nil x");
}

// A Lua open that writes to the console, as the file system's "creat" does.
int console_line(lua_State *L)
{
    size_t length;
    const char *text = lua_tolstring(L, 1, &length);
    lua_pushnumber(L, sys(SYS_write, 1, (long)text, (long)length));
    return 1;
}

TEST_F(Bridge, NestedWriteDuringOpen)
{
    lua_register(main_state, "console_line", console_line);
    set("function open(path) record('open', path) record('nested', console_line('creat\\n')) return {name = path} end");
    EXPECT_EQ(sys(SYS_open, (long)"new", 0101, 0644), 4);
    EXPECT_EQ(calls(), "open new; write 1 creat\n; nested 6");
}

TEST_F(Bridge, ErrorsInLuaBecomeRefusals)
{
    const char *failures[] = {
        "function write() error('write failed') end",
        "write = nil",
        "function write() return {} + 1 end",
        "setmetatable(_G, {__index = function() error('strict') end}) write = nil",
    };
    for (const char *failure : failures) {
        SCOPED_TRACE(failure);
        set(failure);
        int before = lua_gettop(main_state);
        EXPECT_EQ(sys_text(SYS_write, 1, "x"), -1);
        EXPECT_EQ(lua_gettop(main_state), before);
        set("setmetatable(_G, nil)");
    }
    set("function open() error('open failed') end");
    EXPECT_EQ(sys(SYS_open, (long)"f", 0, 0), -1);
    set("function read() error('read failed') end");
    char buffer[4];
    EXPECT_EQ(sys(SYS_read, 77, (long)buffer, 4), -1);
    set("function lseek() error('lseek failed') end");
    EXPECT_EQ(sys(SYS_lseek, 77, 0, 0), -1);
    set("function open() return {} end");
    EXPECT_EQ(sys(SYS_open, (long)"f", 0, 0), 4) << "the failed opens took no key";
}

TEST_F(Bridge, CallsThatNeedNoWork)
{
    uint8_t block[64];
    memset(block, 0x5a, sizeof block);
    const long numbers[] = {SYS_close, SYS_brk, SYS_ioctl, SYS_getpid, SYS_fcntl, SYS_fsync, SYS_chown};
    for (long number : numbers)
        EXPECT_EQ(sys(number, 1, 0x5401, (long)block), 0) << number;
    EXPECT_EQ(block[0], 0x5a) << "ioctl's argument block is untouched";
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(fake_machine.debug_breaks, 0u);
}

TEST_F(Bridge, ClocksReadZero)
{
    uint64_t time[3] = {~0ull, ~0ull, ~0ull};
    EXPECT_EQ(sys(SYS_clock_gettime, 1, (long)time), 0);
    EXPECT_EQ(time[0] | time[1], 0u);
    EXPECT_EQ(time[2], ~0ull);
    time[0] = time[1] = ~0ull;
    EXPECT_EQ(sys(SYS_gettimeofday, (long)time, (long)&time[2]), 0);
    EXPECT_EQ(time[0] | time[1], 0u);
    EXPECT_EQ(time[2], ~0ull) << "the time zone is not written";
    EXPECT_EQ(sys(SYS_clock_gettime, 0, 0), 0);
    EXPECT_EQ(sys(SYS_gettimeofday, 0, 0), 0);
}

TEST_F(Bridge, OtherNumbersAreRefusedAtTheBreakpoint)
{
    for (long number : {5L, 9L, 60L, 231L, 1000L, -1L}) {
        fake_machine.debug_breaks = 0;
        EXPECT_EQ(sys(number), -1) << number;
        EXPECT_EQ(fake_machine.debug_breaks, 1u) << number;
    }
}

TEST_F(Bridge, CancellableEntryPassesThrough)
{
    EXPECT_EQ(syscall_dispatch_cp(SYS_write, 1, (long)"cp", 2, 0, 0, 0), 2);
    EXPECT_EQ(syscall_dispatch_cp(SYS_getpid, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(calls(), "write 1 cp");
}

TEST_F(Bridge, BeforeTheStateExists)
{
    lua_State *L = main_state;
    main_state = nullptr;
    char buffer[4];
    io_element vector[] = {{"lua_newstate: error", 19}, {"\n", 1}};
    EXPECT_EQ(sys(SYS_writev, 1, (long)vector, 2), 20) << "dropped, counted as written";
    EXPECT_EQ(sys(SYS_read, 4, (long)buffer, 4), -1);
    EXPECT_EQ(sys(SYS_open, (long)"f", 0, 0), -1);
    EXPECT_EQ(sys(SYS_lseek, 4, 0, 0), -1);
    uint64_t time[2] = {1, 1};
    EXPECT_EQ(sys(SYS_clock_gettime, 0, (long)time), 0);
    main_state = L;
    EXPECT_EQ(calls(), "");
}

}  // namespace
