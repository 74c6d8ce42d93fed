/*
 * Makes system calls on the kernel's dispatcher as musl would and checks both their results and
 * what reaches the Lua functions behind them. The fixture boots the system with a chunk whose
 * functions log their arguments and answer from globals; a test sets those globals or replaces a
 * function, hands the set over again, makes its calls and compares the log. An opened file is a
 * Lua table that the kernel keeps under a descriptor number and passes back on later calls. After
 * a test the main state's stack must be as deep as it was after boot.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock.h"
#include "fake_machine.h"
#include "kernel_support.h"
#include "main.h"
#include "rtc.h"
#include "syscall_dispatch.h"

namespace {

// The userland's side of the bridge, scripted: each function of `bridge`
// records its call in `calls` and answers with a global the test sets.
// hand_over() gives the kernel the functions as they stand; run again, the
// chunk gives back the recording ones.
const char *RECORDING_CHUNK = R"(
    kernel = kernel or ...
    calls = {}
    bridge = {}
    function record(...)
        local fields = {}
        for i = 1, select('#', ...) do
            local v = select(i, ...)
            fields[i] = type(v) == 'table' and (v.name or 'table') or tostring(v)
        end
        calls[#calls + 1] = table.concat(fields, ' ')
    end
    function bridge.write(fd, data) record('write', fd, data) return write_result or #data end
    function bridge.read(fd, count) record('read', fd, count) return read_result end
    function bridge.open(path, flags, mode) record('open', path, flags, mode) return open_result end
    function bridge.lseek(fd, offset, whence) record('lseek', fd, offset, whence) return lseek_result end
    function bridge.close(fd) record('close', fd) return close_result end
    function bridge.unlink(path) record('unlink', path) return unlink_result end
    function bridge.rename(old, new) record('rename', old, new) return rename_result end
    function bridge.ftruncate(fd, length) record('ftruncate', fd, length) return ftruncate_result end
    function bridge.stat(target)
        record('stat', target)
        if type(stat_result) == 'table' then return table.unpack(stat_result) end
        return stat_result
    end
    function hand_over() kernel.set_file_calls(bridge) end
    hand_over()
)";

// Gives back the dispatcher's raw result, where a failure is a negative error number such as
// -EBADF, and not the -1 and errno that a C library function would leave.
long sys(long number, long a1 = 0, long a2 = 0, long a3 = 0)
{
    return syscall_dispatch(number, a1, a2, a3, 0, 0, 0);
}

// The length comes from the string and not from a terminator, so zero bytes in the text are passed
// on.
long sys_text(long number, long fd, const std::string &text)
{
    return sys(number, fd, (long)text.data(), (long)text.size());
}

// Has the layout of struct iovec, a pointer and then a length, with a const pointer so that
// literals can be listed.
struct io_element {
    const void *base;
    size_t length;
};

// One system call that reaches a Lua function (`bridge.<function>`, whose
// result the global `<function>_result` sets), made as musl makes it. Calls on a
// path ignore fd. What a call stores lands in scratch.
struct file_call {
    const char *name;
    // Several system calls share one function: fstat, lstat, access and utimensat all arrive at
    // bridge.stat.
    const char *function;
    bool takes_descriptor;
    long (*make)(long fd);
};

struct stat scratch;

const file_call FILE_CALLS[] = {
    {"read", "read", true,
     [](long fd) { return sys(SYS_read, fd, (long)&scratch, sizeof scratch); }},
    {"write", "write", true, [](long fd) { return sys_text(SYS_write, fd, "data"); }},
    {"lseek", "lseek", true, [](long fd) { return sys(SYS_lseek, fd, 0, SEEK_SET); }},
    {"ftruncate", "ftruncate", true, [](long fd) { return sys(SYS_ftruncate, fd, 0); }},
    {"fstat", "stat", true, [](long fd) { return sys(SYS_fstat, fd, (long)&scratch); }},
    {"close", "close", true, [](long fd) { return sys(SYS_close, fd); }},
    {"open", "open", false, [](long) { return sys(SYS_open, (long)"/f", O_RDONLY, 0); }},
    {"unlink", "unlink", false, [](long) { return sys(SYS_unlink, (long)"/f"); }},
    {"rename", "rename", false, [](long) { return sys(SYS_rename, (long)"/f", (long)"/g"); }},
    {"stat", "stat", false, [](long) { return sys(SYS_stat, (long)"/f", (long)&scratch); }},
    {"lstat", "stat", false, [](long) { return sys(SYS_lstat, (long)"/f", (long)&scratch); }},
    {"access", "stat", false, [](long) { return sys(SYS_access, (long)"/f", F_OK); }},
    {"utimensat", "stat", false,
     [](long) { return sys(SYS_utimensat, AT_FDCWD, (long)"/f", 0); }},
};

const file_call &file_call_named(const std::string &name)
{
    for (const file_call &call : FILE_CALLS)
        if (name == call.name)
            return call;
    // Marks the test as failed but still returns a row, because the caller needs a reference to go
    // on with.
    ADD_FAILURE() << "no call " << name;
    return FILE_CALLS[0];
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The boot runs the recording chunk as the main chunk. Debug breaks up to here are then
        // forgotten and the stack's depth is noted, so a test sees its own effects alone.
        ASSERT_EQ(boot_system(RECORDING_CHUNK), 0);
        fake_machine.debug_breaks = 0;
        top = lua_gettop(main_state);
    }
    void TearDown() override { EXPECT_EQ(lua_gettop(main_state), top) << "stack left unbalanced"; }
    std::string calls() { return lua_eval("table.concat(calls, '; ')"); }
    // Runs the code and hands the kernel the bridge's functions as it left them.
    void set(const std::string &code) { ASSERT_EQ(run_lua(code + "\nhand_over()"), ""); }
    // Has bridge.open answer with a table that has a name, and returns the descriptor made for it.
    // The recorder writes a table as its name, so a later read logs "read file 3". The open itself
    // is logged too, which is why several tests empty calls afterwards.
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
    // The count is taken as a C int, so zero, a negative count and one with nothing in its low 32
    // bits all mean no elements. The vector itself holds a real element, which would show in the
    // log if it were used.
    EXPECT_EQ(sys(SYS_writev, 1, (long)vector, 0), 0);
    EXPECT_EQ(sys(SYS_writev, 1, (long)vector, -1), 0);
    EXPECT_EQ(sys(SYS_writev, 1, (long)vector, 0xffffffff00000000), 0);  // low 32 bits: 0
    EXPECT_EQ(calls(), "");
}

// As for a single write: what moved before a short or failed element, or
// the failure itself when nothing moved.
TEST_F(Bridge, WritevEndsAtAShortOrFailedElement)
{
    set(R"(
        answers = {short = 2, full = -28}
        function bridge.write(fd, data)
            record('write', fd, data)
            if data == 'raise' then error('no') end
            return answers[data] or #data
        end)");
    struct writev_case {
        std::vector<std::string> elements;
        long expected;
        const char *written;
    };
    // In the third row "abc" moves 3 bytes and "short" answers 2 of its 5, so the result is 3 + 2
    // = 5 and "de" is not tried. In the last row the empty element moved nothing, so the failure
    // of "full" is still the result: -28, which is -ENOSPC.
    const writev_case cases[] = {
        {{"abc", "raise", "de"}, 3, "write 1 abc; write 1 raise"},
        {{"raise", "de"}, -1, "write 1 raise"},
        {{"abc", "short", "de"}, 5, "write 1 abc; write 1 short"},
        {{"full", "de"}, -ENOSPC, "write 1 full"},
        {{"", "full", "de"}, -ENOSPC, "write 1 ; write 1 full"},
    };
    for (const writev_case &c : cases) {
        SCOPED_TRACE(c.written);
        std::vector<io_element> vector;
        for (const std::string &element : c.elements)
            vector.push_back({element.data(), element.size()});
        set("calls = {}");
        EXPECT_EQ(sys(SYS_writev, 1, (long)vector.data(), (long)vector.size()), c.expected);
        EXPECT_EQ(calls(), c.written);
    }
}

// Elements are filled in order, each by one read; a short one ends the
// transfer, as end of file does.
TEST_F(Bridge, ReadvFillsElementsInOrder)
{
    long fd = open_record("file");
    set("function bridge.read(fd, count) record('read', fd.name, count) return table.remove(pieces, 1) end");
    struct readv_case {
        const char *pieces;
        long expected;
        const char *stored;  // the 8 bytes behind the two elements of 3 and 4 bytes
        const char *reads;
    };
    // 'abc' and 'defg' fill 3 and 4 bytes, 7 in all. With 'ab' the first element stays one byte
    // short, so the second is not read although a piece is waiting. After 'abc' a failure of -9
    // gives 3, the bytes already moved; without them it gives -EBADF.
    const readv_case cases[] = {
        {"{'abc', 'defg'}", 7, "abcdefg#", "read file 3; read file 4"},
        {"{'abc', 'de'}", 5, "abcde###", "read file 3; read file 4"},
        {"{'ab', 'cd'}", 2, "ab######", "read file 3"},
        {"{'', 'cd'}", 0, "########", "read file 3"},
        {"{'abc', -9}", 3, "abc#####", "read file 3; read file 4"},
        {"{-9}", -EBADF, "########", "read file 3"},
    };
    for (const readv_case &c : cases) {
        SCOPED_TRACE(c.pieces);
        char stored[8];
        memset(stored, '#', sizeof stored);
        io_element vector[] = {{stored, 3}, {stored + 3, 4}};
        set(std::string("calls = {} pieces = ") + c.pieces);
        EXPECT_EQ(sys(SYS_readv, fd, (long)vector, 2), c.expected);
        EXPECT_EQ(std::string(stored, sizeof stored), c.stored);
        EXPECT_EQ(calls(), c.reads);
    }
    // The descriptor is checked even when the element is empty, while a count of zero elements
    // gives 0.
    io_element vector[] = {{nullptr, 0}};
    EXPECT_EQ(sys(SYS_readv, 0, (long)vector, 1), -1) << "standard input has nothing behind it";
    EXPECT_EQ(sys(SYS_readv, 77, (long)vector, 1), -EBADF);
    EXPECT_EQ(sys(SYS_readv, fd, (long)vector, 0), 0);
}

TEST_F(Bridge, StandardErrorIsTheConsole)
{
    io_element vector[] = {{"oops\n", 5}};
    EXPECT_EQ(sys(SYS_writev, 2, (long)vector, 1), 5);
    EXPECT_EQ(calls(), "write 2 oops\n") << "standard error keeps its number";
}

TEST_F(Bridge, WriteHandsOverEveryByte)
{
    EXPECT_EQ(sys(SYS_write, 1, (long)"ignored", 0), 0);
    EXPECT_EQ(sys_text(SYS_write, 1, std::string("a\0b", 3)), 3);
    // The second entry is "write 1 " with its 8 characters and the 3 bytes of data, 11 in all, so
    // the zero byte did not cut it short.
    EXPECT_EQ(lua_eval("#calls .. calls[1] .. '|' .. #calls[2]"), "2write 1 |11");
}

struct result_case {
    const char *lua_result;
    long expected;
};

TEST_F(Bridge, WriteResultIsA32BitInteger)
{
    // Fractions are cut towards zero, a numeric string counts as its number, and what is no number
    // gives 0. 2^31 is one past the largest 32-bit integer and 0/0 is not a number; both give 0 as
    // well.
    const result_case cases[] = {
        {"7", 7}, {"'12'", 12}, {"nil", 0}, {"{}", 0}, {"3.9", 3}, {"-3.9", -3}, {"2^31", 0}, {"0/0", 0},
    };
    for (const result_case &c : cases) {
        SCOPED_TRACE(c.lua_result);
        set(std::string("function bridge.write() return ") + c.lua_result + " end");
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
    // The number 256 arrives as its three digits. 'hello' with room for 3 is cut to 'hel'. An
    // empty string, nil and a table all store nothing and give 0, which a reader takes as end of
    // file.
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

// Standard input has nothing behind it; output and error are the console,
// which cannot seek and is not closed. The registry's own keys 1 and 2
// are no descriptors for anything else.
TEST_F(Bridge, StandardStreams)
{
    struct stream_case {
        const char *call;
        long expected[3];  // for descriptors 0, 1 and 2
    };
    const stream_case cases[] = {
        {"read", {-1, -EBADF, -EBADF}},
        {"lseek", {-ESPIPE, -ESPIPE, -ESPIPE}},
        {"ftruncate", {-EBADF, -EBADF, -EBADF}},
        {"fstat", {0, 0, 0}},
        {"close", {0, 0, 0}},
        {"write", {-EBADF, 4, 4}},
    };
    for (const stream_case &c : cases)
        for (long fd : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.call) + " " + std::to_string(fd));
            EXPECT_EQ(file_call_named(c.call).make(fd), c.expected[fd]);
        }
    EXPECT_EQ(calls(), "write 1 data; write 2 data") << "only the console's writes reach Lua";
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
    // A null path arrives as nil, and the flags are cut to their low 32 bits: 0xffffffff00000042
    // becomes 0x42, which is 66. The mode 0600 is octal for 384.
    EXPECT_EQ(sys(SYS_open, 0, 0xffffffff00000042, 0600), 5);
    EXPECT_EQ(calls(), "open /etc/localtime 526336 0; open nil 66 384");
}

TEST_F(Bridge, CloseReleasesTheDescriptor)
{
    long fd = open_record("log");
    EXPECT_EQ(sys(SYS_close, fd), 0);
    EXPECT_EQ(sys_text(SYS_write, fd, "after"), -EBADF);
    EXPECT_EQ(sys(SYS_close, fd), -EBADF);
    // The write and the second close after the release are missing from the log: the kernel
    // refused them without asking Lua.
    EXPECT_EQ(calls(), "open log 0 0; close log");
    EXPECT_EQ(open_record("next"), fd) << "the number is free again";
    EXPECT_EQ(sys_text(SYS_write, fd, "x"), 1);
    EXPECT_EQ(lua_eval("calls[#calls]"), "write next x");
}

TEST_F(Bridge, CloseReleasesTheDescriptorWhateverLuaAnswers)
{
    struct close_case {
        const char *lua_close;
        long expected;
    };
    // An error number that Lua returns passes through, while a raised error, whether from error()
    // or from a failed operation, becomes -1. In each case the descriptor must be gone, since a
    // number kept after a failed close would keep its table alive for ever.
    const close_case cases[] = {
        {"close_result = -5", -EIO},
        {"function bridge.close() error('close failed') end", -1},
        {"function bridge.close() return {} + 1 end", -1},
    };
    for (const close_case &c : cases) {
        SCOPED_TRACE(c.lua_close);
        long fd = open_record("file");
        set(c.lua_close);
        EXPECT_EQ(sys(SYS_close, fd), c.expected);
        EXPECT_EQ(sys(SYS_ftruncate, fd, 0), -EBADF);
        EXPECT_EQ(open_record("file"), fd);
        EXPECT_EQ(sys(SYS_close, fd), c.expected) << "and it is released again";
    }
}

TEST_F(Bridge, OpeningAndClosingForEverTakesOneNumber)
{
    for (int i = 0; i < 1000; i++) {
        // A key lost in a close would show in the next round, where open would give 5.
        ASSERT_EQ(open_record("file"), 4);
        ASSERT_EQ(sys(SYS_close, 4), 0);
    }
}

// Closed, never handed out, or a registry key that is someone else's (3 is
// the SQLite binding's): no Lua function sees them.
TEST_F(Bridge, NumbersNotOpenAreBadDescriptors)
{
    long closed = open_record("closed");
    ASSERT_EQ(sys(SYS_close, closed), 0);
    set("calls = {}");
    // The entry's address is noted before the calls and compared after them, because a close that
    // let 3 through would free a reference that belongs to other code.
    lua_rawgeti(main_state, LUA_REGISTRYINDEX, 3);
    const void *binding_entry = lua_topointer(main_state, -1);
    lua_pop(main_state, 1);
    for (const file_call &call : FILE_CALLS) {
        if (!call.takes_descriptor)
            continue;
        for (long fd : {closed, 3L, 77L, -1L}) {
            SCOPED_TRACE(std::string(call.name) + " " + std::to_string(fd));
            EXPECT_EQ(call.make(fd), -EBADF);
        }
    }
    EXPECT_EQ(calls(), "");
    lua_rawgeti(main_state, LUA_REGISTRYINDEX, 3);
    EXPECT_EQ(lua_topointer(main_state, -1), binding_entry) << "closing 3 left the binding's entry";
    lua_pop(main_state, 1);
}

// What each Lua result becomes. Error numbers for every call are below.
TEST_F(Bridge, LuaResultsBecomeSystemCallResults)
{
    struct call_result_case {
        const char *call;
        const char *lua_result;
        long expected;
    };
    // -0.5 would be cut to 0 and pass for success or end of file, so as a negative number it
    // becomes -1. lseek keeps 2^40, which write's 32-bit result could not. nil means 0 for lseek
    // and close but a refusal for open, which has to have something to keep.
    const call_result_case cases[] = {
        {"read", "'-2'", 2},  // a string is data, whatever it reads as
        {"read", "-0.5", -1},
        {"write", "'-9'", -EBADF},  // write's result is a number, a numeric string too
        {"open", "nil", -1},
        {"open", "-1", -1},
        {"open", "-0.5", -1},
        {"lseek", "2^40", 1L << 40},
        {"lseek", "4.75", 4},
        {"lseek", "'12'", 12},
        {"lseek", "nil", 0},
        {"close", "0", 0},
        {"close", "nil", 0},
        {"ftruncate", "0", 0},
        {"unlink", "0", 0},
        {"rename", "0", 0},
    };
    for (const call_result_case &c : cases) {
        SCOPED_TRACE(std::string(c.call) + " answered " + c.lua_result);
        const file_call &call = file_call_named(c.call);
        long fd = open_record("file");
        set(std::string(call.function) + "_result = " + c.lua_result);
        EXPECT_EQ(call.make(fd), c.expected);
    }
}

// musl reads only -4095..-1 as error numbers; a lower number would pass for
// a count or an offset.
TEST_F(Bridge, ErrorNumbersReachMuslUnchanged)
{
    // -4095 is the lowest number that passes; -4096 and below become -1. Every call is tried with
    // every row, so a call that skipped the check would show.
    const result_case failures[] = {
        {"-2", -ENOENT}, {"-22", -EINVAL}, {"-1", -EPERM},
        {"-4095", -4095}, {"-4096", -1},    {"-5000", -1},
    };
    for (const file_call &call : FILE_CALLS)
        for (const result_case &failure : failures) {
            SCOPED_TRACE(std::string(call.name) + " answered " + failure.lua_result);
            long fd = open_record("file");
            set(std::string(call.function) + "_result = " + failure.lua_result);
            EXPECT_EQ(call.make(fd), failure.expected);
        }
}

TEST_F(Bridge, CallsPassTheirArgumentsToLua)
{
    struct argument_case {
        long (*make)(long fd);
        const char *recorded;
    };
    // The zero addresses given to stat and fstat are not written to: stat_result is unset, so the
    // call fails before it has anything to store. 1L << 40 is 1099511627776, so offsets arrive
    // whole and with their sign; the final 2 in the lseek entry is SEEK_END. access hands over the
    // path but not the mode asked for.
    const argument_case cases[] = {
        {[](long) { return sys(SYS_unlink, (long)"/old"); }, "unlink /old"},
        {[](long) { return sys(SYS_rename, (long)"/old", (long)"/new"); }, "rename /old /new"},
        {[](long) { return sys(SYS_stat, (long)"data.db", 0); }, "stat data.db"},
        {[](long) { return sys(SYS_access, (long)"/a", R_OK | W_OK); }, "stat /a"},
        {[](long) { return sys(SYS_utimensat, AT_FDCWD, (long)"/t", 0); }, "stat /t"},
        {[](long fd) { return sys(SYS_fstat, fd, 0); }, "stat file"},
        {[](long fd) { return sys(SYS_ftruncate, fd, 1L << 40); }, "ftruncate file 1099511627776"},
        {[](long fd) { return sys(SYS_lseek, fd, -(1L << 40), SEEK_END); },
         "lseek file -1099511627776 2"},
        {[](long fd) { return sys(SYS_close, fd); }, "close file"},
    };
    for (const argument_case &c : cases) {
        SCOPED_TRACE(c.recorded);
        long fd = open_record("file");
        set("calls = {}");
        c.make(fd);
        EXPECT_EQ(calls(), c.recorded);
    }
}

// Beyond the size, inode and mode that vary, the fields are fixed: device 1, one link, owner and
// group 0, times 0. Blocks count 512 bytes, rounded up: 513 bytes give (513 + 511) / 512 = 2.
void expect_stat(const struct stat &status, off_t size, ino_t inode, mode_t mode)
{
    EXPECT_EQ(status.st_dev, 1u);
    EXPECT_EQ(status.st_ino, inode);
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(status.st_mode, mode);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, 0u);
    EXPECT_EQ(status.st_rdev, 0u);
    EXPECT_EQ(status.st_size, size);
    EXPECT_EQ(status.st_blksize, 4096);
    EXPECT_EQ(status.st_blocks, (size + 511) / 512);
    EXPECT_EQ(status.st_atim.tv_sec | status.st_atim.tv_nsec | status.st_mtim.tv_sec
                  | status.st_mtim.tv_nsec | status.st_ctim.tv_sec | status.st_ctim.tv_nsec,
              0);
}

// A failure, or an answer that is neither a file nor a device, leaves the
// caller's structure as it was.
TEST_F(Bridge, StatDescribesFilesDevicesAndTheDirectory)
{
    struct stat_case {
        const char *lua_answer;
        long expected;
        off_t size;
        ino_t inode;
        mode_t mode;
    };
    // bridge.stat unpacks the table, so the kernel sees size, inode and kind as three results, and
    // {-2} is the same to it as -2. A kind other than file, device or directory, or none at all,
    // gives -1.
    const stat_case cases[] = {
        {"{5, 7, 'file'}", 0, 5, 7, S_IFREG | 0644},
        {"{0, 2, 'file'}", 0, 0, 2, S_IFREG | 0644},
        {"{513, 9, 'file'}", 0, 513, 9, S_IFREG | 0644},
        {"{1048576, 12, 'file'}", 0, 1048576, 12, S_IFREG | 0644},
        {"{0, 3, 'device'}", 0, 0, 3, S_IFCHR | 0666},
        {"{-2}", -ENOENT, 0, 0, 0},
        {"-2", -ENOENT, 0, 0, 0},
        {"{0, 1, 'directory'}", 0, 0, 1, S_IFDIR | 0755},
        {"{0, 1, 'socket'}", -1, 0, 0, 0},
        {"{0, 1}", -1, 0, 0, 0},
        {"nil", -1, 0, 0, 0},
    };
    long fd = open_record("file");
    for (const stat_case &c : cases) {
        set(std::string("stat_result = ") + c.lua_answer);
        for (long number : {SYS_stat, SYS_lstat, SYS_fstat}) {
            SCOPED_TRACE(std::string(c.lua_answer) + " for " + std::to_string(number));
            struct stat status;
            // The fill makes an unwritten field visible: after a failure st_size must still be
            // 0xa5 in each byte, and after a success no such value may remain in a checked field.
            memset(&status, 0xa5, sizeof status);
            long target = number == SYS_fstat ? fd : (long)"/f";
            EXPECT_EQ(sys(number, target, (long)&status), c.expected);
            if (c.expected == 0)
                expect_stat(status, c.size, c.inode, c.mode);
            else
                EXPECT_EQ(status.st_size, (off_t)0xa5a5a5a5a5a5a5a5) << "nothing stored";
        }
        EXPECT_EQ(sys(SYS_access, (long)"/f", F_OK), c.expected);
    }
}

TEST_F(Bridge, StandardStreamsAreCharacterDevices)
{
    for (long fd : {0, 1, 2}) {
        struct stat status;
        memset(&status, 0xa5, sizeof status);
        EXPECT_EQ(sys(SYS_fstat, fd, (long)&status), 0);
        expect_stat(status, 0, 0, S_IFCHR | 0666);
    }
    EXPECT_EQ(calls(), "");
}

TEST_F(Bridge, WorkingDirectoryIsTheRoot)
{
    char buffer[8];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(sys(SYS_getcwd, (long)buffer, sizeof buffer), 2) << "the name and its zero";
    EXPECT_EQ(std::string(buffer, 3), std::string("/\0#", 3));
    memset(buffer, '#', sizeof buffer);
    // Exactly enough room for "/" and its zero. With room for 1 the call fails and leaves the
    // buffer alone. The system call's result counts the zero, so it is 2 and not 1.
    EXPECT_EQ(sys(SYS_getcwd, (long)buffer, 2), 2);
    EXPECT_EQ(sys(SYS_getcwd, (long)buffer + 2, 1), -ERANGE);
    EXPECT_EQ(buffer[2], '#');
}

TEST_F(Bridge, EveryLockIsGranted)
{
    long fd = open_record("file");
    struct fcntl_case {
        int command;
        long expected;
        short type_after;  // the lock's l_type, F_WRLCK before the call
    };
    // F_GETLK asks who stands in the way; F_UNLCK in l_type means nobody, and it is the one change
    // made to the structure. The set commands answer 0 and leave it as it was. Copying a
    // descriptor is refused.
    const fcntl_case cases[] = {
        {F_GETLK, 0, F_UNLCK},
        {F_SETLK, 0, F_WRLCK},
        {F_SETLKW, 0, F_WRLCK},
        {F_SETFD, 0, F_WRLCK},
        {F_GETFD, 0, F_WRLCK},
        {F_GETFL, 0, F_WRLCK},
        {F_DUPFD, -EINVAL, F_WRLCK},
        {F_DUPFD_CLOEXEC, -EINVAL, F_WRLCK},
    };
    for (const fcntl_case &c : cases) {
        SCOPED_TRACE(c.command);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 100;
        lock.l_len = 1;
        EXPECT_EQ(syscall_dispatch_cp(SYS_fcntl, fd, c.command, (long)&lock, 0, 0, 0), c.expected);
        EXPECT_EQ(lock.l_type, c.type_after);
        EXPECT_EQ(lock.l_whence, SEEK_SET);
        EXPECT_EQ(lock.l_start, 100);
        EXPECT_EQ(lock.l_len, 1);
    }
    EXPECT_EQ(lua_eval("#calls"), "1") << "only the open reached Lua";
}

// musl asks before a stream's first write, and buffers lines only for a
// terminal.
TEST_F(Bridge, OnlyTheConsoleIsATerminal)
{
    long fd = open_record("file");
    struct ioctl_case {
        long fd;
        long expected;
    };
    // 77 was not opened, and still gets -ENOTTY rather than -EBADF: the answer depends on being
    // one of the three standard streams.
    const ioctl_case cases[] = {{0, 0}, {1, 0}, {2, 0}, {fd, -ENOTTY}, {77, -ENOTTY}};
    for (const ioctl_case &c : cases) {
        uint8_t block[64];
        memset(block, 0x5a, sizeof block);
        EXPECT_EQ(sys(SYS_ioctl, c.fd, TCGETS, (long)block), c.expected) << c.fd;
        EXPECT_EQ(block[0], 0x5a) << "the argument block is untouched";
    }
    EXPECT_EQ(lua_eval("#calls"), "1") << "only the open reached Lua";
}

// A Lua open that writes to the console, as the file system's "creat" does.
int console_line(lua_State *L)
{
    size_t length;
    const char *text = lua_tolstring(L, 1, &length);
    // Enters the dispatcher a second time, from inside a Lua function that the dispatcher called.
    // The text stays valid meanwhile, because it is still argument 1 on this function's stack.
    lua_pushnumber(L, sys(SYS_write, 1, (long)text, (long)length));
    return 1;
}

TEST_F(Bridge, NestedWriteDuringOpen)
{
    lua_register(main_state, "console_line", console_line);
    set("function bridge.open(path) record('open', path) record('nested', console_line('creat\\n')) return {name = path} end");
    EXPECT_EQ(sys(SYS_open, (long)"new", 0101, 0644), 4);
    // The outer open is logged first, then the inner write, then its result, the 6 bytes of
    // "creat" and its newline. The open still gets its descriptor, so the inner call did not upset
    // the outer one's values on the stack.
    EXPECT_EQ(calls(), "open new; write 1 creat\n; nested 6");
}

TEST_F(Bridge, ErrorsInLuaBecomeRefusals)
{
    // One raises a message on purpose and the other fails in an operation on a table; both come
    // back as -1, and neither leaves its error message on the stack.
    const char *failures[] = {
        "function bridge.write() error('write failed') end",
        "function bridge.write() return {} + 1 end",
    };
    for (const char *failure : failures) {
        SCOPED_TRACE(failure);
        set(failure);
        int before = lua_gettop(main_state);
        EXPECT_EQ(sys_text(SYS_write, 1, "x"), -1);
        EXPECT_EQ(lua_gettop(main_state), before);
    }
    set("function bridge.open() error('open failed') end");
    EXPECT_EQ(sys(SYS_open, (long)"f", 0, 0), -1);
    set("function bridge.open() return {} end");
    EXPECT_EQ(sys(SYS_open, (long)"f", 0, 0), 4) << "the failed open took no key";
}

TEST_F(Bridge, ErrorsInEveryFileCallBecomeRefusals)
{
    for (const file_call &call : FILE_CALLS) {
        SCOPED_TRACE(call.name);
        // Done before the function is replaced, as the open row would otherwise break the open it
        // needs. The recording chunk at the end of the round puts the function back.
        long fd = open_record("file");
        set(std::string("function bridge.") + call.function + "() error('failed') end");
        int before = lua_gettop(main_state);
        EXPECT_EQ(call.make(fd), -1);
        EXPECT_EQ(lua_gettop(main_state), before);
        set(RECORDING_CHUNK);
    }
}

// A program owns every global name: what it does to the globals, or to the
// table the calls came from, changes nothing the bridge calls.
TEST_F(Bridge, ProgramsOwnTheGlobals)
{
    // These clear, replace or retype the globals named like the calls, make a lookup of a missing
    // write raise an error, and empty the bridge table. Each would change the result if the kernel
    // found its functions by name at the time of the call.
    const char *programs[] = {
        "open, read, write, lseek, close, stat, unlink, rename, ftruncate = nil",
        "function write(...) error('mine') end function open(name) return name end",
        "function read(path) return 'mine' end lseek, close, stat = 1, 2, 3",
        "setmetatable(_G, {__index = function(_, name) if name == 'write' then error('strict') end end})",
        "bridge.write, bridge.open, bridge.read = nil, nil, nil",
    };
    for (const char *program : programs) {
        SCOPED_TRACE(program);
        set("calls = {} open_result = {name = 'file'} read_result = 'ab'");
        ASSERT_EQ(run_lua(program), "");
        long fd = sys(SYS_open, (long)"/f", O_RDWR, 0);
        EXPECT_GT(fd, 2);
        char buffer[2];
        EXPECT_EQ(sys(SYS_read, fd, (long)buffer, sizeof buffer), 2);
        EXPECT_EQ(sys_text(SYS_write, 1, "out"), 3);
        EXPECT_EQ(sys(SYS_close, fd), 0);
        EXPECT_EQ(calls(), "open /f 2 0; read file 2; write 1 out; close file");
        // Removed before the recording chunk runs again, so the lookup that raises does not last
        // into the next round.
        ASSERT_EQ(run_lua("setmetatable(_G, nil)"), "");
        set(RECORDING_CHUNK);
    }
}

// The main chunk hands over nine functions; a table that lacks one, or
// holds something else in its place, is refused, and the calls handed over
// before stay.
TEST_F(Bridge, FileCallsAreNineFunctions)
{
    const char *names[] = {"open", "read", "write", "lseek", "close",
                           "stat", "unlink", "rename", "ftruncate"};
    for (const char *name : names)
        for (const char *value : {"nil", "'f'", "{}"}) {
            SCOPED_TRACE(std::string(name) + " = " + value);
            // Changes a copy, so bridge itself and the functions the kernel holds stay whole
            // through the 27 refusals.
            std::string code = std::string("local calls = {} for k, v in pairs(bridge) do calls[k] = v end ")
                + "calls." + name + " = " + value + " kernel.set_file_calls(calls)";
            EXPECT_TRUE(run_lua(code).ends_with(std::string(":1: set_file_calls: no function ") + name))
                << run_lua(code);
        }
    EXPECT_NE(run_lua("kernel.set_file_calls()"), "");
    EXPECT_EQ(sys_text(SYS_write, 1, "still"), 5);
    EXPECT_EQ(calls(), "write 1 still");
}

// Memory that runs out inside a Lua call is ENOMEM, "Cannot allocate
// memory", whichever call it is.
TEST_F(Bridge, MemoryRunningOutIsENOMEM)
{
    // Asks for a string of 1 GiB, which the Lua heap cannot give. The failure has its own number,
    // so a caller can tell it from an error in the Lua code, which gives -1.
    const char *EXHAUST = "() return ('x'):rep(2^30) end";
    for (const file_call &call : FILE_CALLS) {
        SCOPED_TRACE(call.name);
        long fd = open_record("file");
        set(std::string("function bridge.") + call.function + EXHAUST);
        int before = lua_gettop(main_state);
        EXPECT_EQ(call.make(fd), -ENOMEM);
        EXPECT_EQ(lua_gettop(main_state), before);
        set(RECORDING_CHUNK);
    }
    set(std::string("function bridge.write") + EXHAUST);
    EXPECT_EQ(sys_text(SYS_write, 1, "console"), -ENOMEM);
    io_element vector[] = {{"a", 1}};
    EXPECT_EQ(sys(SYS_writev, 1, (long)vector, 1), -ENOMEM);
}

// A Lua number holds every integer up to 2^53; an offset or a length beyond
// would reach the file system rounded.
TEST_F(Bridge, OffsetsBeyondTwoToThe53AreTooBig)
{
    const long exact = 1L << 53;
    struct offset_case {
        long (*make)(long fd, long offset);
        long offset;
        long expected;
        const char *recorded;
    };
    auto lseek_set = [](long fd, long offset) { return sys(SYS_lseek, fd, offset, SEEK_SET); };
    auto lseek_cur = [](long fd, long offset) { return sys(SYS_lseek, fd, offset, SEEK_CUR); };
    auto ftruncate = [](long fd, long length) { return sys(SYS_ftruncate, fd, length); };
    // 2^53 is 9007199254740992; the next integer up has no exact Lua number, so the call is
    // refused before it reaches Lua and the log stays empty. The same holds on the negative side
    // for an offset.
    const offset_case cases[] = {
        {lseek_set, exact, 0, "lseek file 9007199254740992 0"},
        {lseek_set, exact + 1, -EFBIG, ""},
        {lseek_set, INT64_MAX, -EFBIG, ""},
        {lseek_cur, -exact, 0, "lseek file -9007199254740992 1"},
        {lseek_cur, -exact - 1, -EFBIG, ""},
        {ftruncate, exact, 0, "ftruncate file 9007199254740992"},
        {ftruncate, exact + 1, -EFBIG, ""},
        {ftruncate, -exact - 3, 0, "ftruncate file -9007199254740996"},
    };
    // tostring gives a float 14 digits by default, too few for the 16 of 2^53, so the two
    // functions are replaced with ones that print their numbers whole.
    long fd = open_record("file");
    set(R"(
        local function exact(n) return ('%.0f'):format(n) end
        function bridge.lseek(fd, offset, whence) record('lseek', fd, exact(offset), whence) return 0 end
        function bridge.ftruncate(fd, length) record('ftruncate', fd, exact(length)) return 0 end)");
    for (const offset_case &c : cases) {
        SCOPED_TRACE(c.offset);
        set("calls = {}");
        EXPECT_EQ(c.make(fd, c.offset), c.expected);
        EXPECT_EQ(calls(), c.recorded);
    }
}

TEST_F(Bridge, CallsThatNeedNoWork)
{
    uint8_t block[64];
    memset(block, 0x5a, sizeof block);
    // The arguments are the same for all: descriptor 1, 0x5401, which is TCGETS, and the block.
    // close on 1 therefore succeeds without reaching Lua. No debug break may occur, as these
    // numbers are known ones and not refused.
    const long numbers[] = {SYS_close,  SYS_brk,    SYS_ioctl,  SYS_getpid, SYS_fcntl,  SYS_fsync,
                            SYS_fdatasync, SYS_chmod, SYS_fchmod, SYS_chown, SYS_fchown, SYS_getuid,
                            SYS_getgid, SYS_geteuid, SYS_getegid};
    for (long number : numbers)
        EXPECT_EQ(sys(number, 1, 0x5401, (long)block), 0) << number;
    EXPECT_EQ(block[0], 0x5a) << "ioctl's argument block is untouched";
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(fake_machine.debug_breaks, 0u);
}

// The battery clock read at 2026-12-21 11:53:12, then 1001 ticks: a
// little over a second later.
TEST_F(Bridge, ClocksTellTheTime)
{
    // The registers hold binary-coded decimal, so 0x53 is minute 53 and 0x26 is year 26.
    const uint8_t registers[][2] = {
        {RTC_SECONDS, 0x12}, {RTC_MINUTES, 0x53}, {RTC_HOURS, 0x11},
        {RTC_DAY, 0x21},     {RTC_MONTH, 0x12},   {RTC_YEAR, 0x26},
        {RTC_STATUS_B, RTC_B_24_HOUR}, {RTC_STATUS_D, RTC_D_VALID_TIME},
    };
    for (const auto &r : registers)
        fake_machine.cmos[r[0]] = r[1];
    tick_count = 100;
    // Ties the battery clock's time to tick 100; the monotonic clocks count from the same tick, so
    // at 1101 they stand at 1 second.
    clock_init();
    tick_count = 1101;
    // The day begins at 1797811200 in Unix time, and 11:53:12 adds 42792 seconds.
    const int64_t start = 1797853992;
    struct clock_case {
        long clock;
        int64_t seconds;
    };
    const clock_case cases[] = {
        {CLOCK_REALTIME, start + 1},  {CLOCK_REALTIME_COARSE, start + 1},
        {CLOCK_MONOTONIC, 1},         {CLOCK_MONOTONIC_RAW, 1},
        {CLOCK_MONOTONIC_COARSE, 1},  {CLOCK_BOOTTIME, 1},
        {CLOCK_PROCESS_CPUTIME_ID, 1}, {CLOCK_THREAD_CPUTIME_ID, 1},
    };
    for (const clock_case &c : cases) {
        SCOPED_TRACE(c.clock);
        struct timespec time[2];
        memset(time, 0xa5, sizeof time);
        EXPECT_EQ(sys(SYS_clock_gettime, c.clock, (long)time), 0);
        EXPECT_EQ(time[0].tv_sec, c.seconds);
        // A tick lasts a little under a millisecond, so 1001 of them come to about 1.00085
        // seconds. Counting a tick as a whole millisecond would give 1000000 nanoseconds here and
        // fail.
        EXPECT_GT(time[0].tv_nsec, 800000);
        EXPECT_LT(time[0].tv_nsec, 900000);
        EXPECT_EQ(time[1].tv_sec, (time_t)0xa5a5a5a5a5a5a5a5) << "nothing beyond";
    }
    struct timespec untouched = {7, 7};
    EXPECT_EQ(sys(SYS_clock_gettime, 99, (long)&untouched), -EINVAL) << "no such clock";
    EXPECT_EQ(untouched.tv_sec, 7);
    EXPECT_EQ(sys(SYS_clock_gettime, CLOCK_REALTIME, 0), 0);

    struct timeval now = {};
    uint64_t zone = ~0ull;
    EXPECT_EQ(sys(SYS_gettimeofday, (long)&now, (long)&zone), 0);
    EXPECT_EQ(now.tv_sec, start + 1);
    EXPECT_GT(now.tv_usec, 800);
    EXPECT_LT(now.tv_usec, 900);
    EXPECT_EQ(zone, ~0ull) << "the time zone is not written";
    EXPECT_EQ(sys(SYS_gettimeofday, 0, 0), 0);
    EXPECT_EQ(calls(), "");
}

TEST_F(Bridge, OtherNumbersAreRefusedAtTheBreakpoint)
{
    for (long number : {9L, 13L, 229L, 293L, 1000L, -1L}) {
        // Reset for each number, since one refusal has to cause one break and no more.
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
    // Puts the bridge in the state it is in before Lua is up. The checks are EXPECT and not
    // ASSERT: an ASSERT would return on failure and leave main_state null for TearDown and the
    // tests after it.
    main_state = nullptr;
    char buffer[4];
    io_element vector[] = {{"lua_newstate: error", 19}, {"\n", 1}};
    // 19 + 1 bytes count as written although nothing takes them, so a message printed this early
    // does not look like an output error.
    EXPECT_EQ(sys(SYS_writev, 1, (long)vector, 2), 20) << "dropped, counted as written";
    EXPECT_EQ(sys(SYS_read, 4, (long)buffer, 4), -1);
    EXPECT_EQ(sys(SYS_open, (long)"f", 0, 0), -1);
    EXPECT_EQ(sys(SYS_lseek, 4, 0, 0), -1);
    EXPECT_EQ(sys(SYS_close, 4), -1);
    EXPECT_EQ(sys(SYS_stat, (long)"f", 0), -1);
    EXPECT_EQ(sys(SYS_getcwd, (long)buffer, sizeof buffer), 2);
    uint64_t time[2] = {1, 1};
    EXPECT_EQ(sys(SYS_clock_gettime, 0, (long)time), 0);
    main_state = L;
    EXPECT_EQ(calls(), "");
}

void report_stop(void)
{
    fprintf(stderr, "stopped: %s; debug breaks: %u; interrupts %s\n", last_error,
            fake_machine.debug_breaks, fake_machine.interrupts_enabled ? "on" : "off");
}

// musl's exit asks for ever unless the first request ends it.
using BridgeDeathTest = Bridge;

TEST_F(BridgeDeathTest, ExitStopsTheMachine)
{
    fake_machine.on_stop = report_stop;
    for (long number : {SYS_exit_group, SYS_exit}) {
        SCOPED_TRACE(number);
        // The call runs in a child process, so the stop ends that child and the second number can
        // be tried too. The status 3 has to turn up in last_error.
        EXPECT_EXIT(sys(number, 3), testing::ExitedWithCode(FAKE_STOP_EXIT_STATUS),
                    "stopped: the C library ended the program with status 3; debug breaks: 1; "
                    "interrupts off");
    }
}

}  // namespace
