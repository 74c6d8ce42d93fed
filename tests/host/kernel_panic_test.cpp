// The panic's text: a fault frame, a stack of saved frame pointers and a
// symbol table in; the lines out. And the Lua position, found in a running
// state through the coroutines it resumes.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string>

#include "fake_machine.h"
#include "kernel_support.h"
#include "main.h"
#include "panic.h"
#include "panic_lua.h"
#include "x86_constants.h"

namespace {

// Sorted by address; a name holds from its own address up to the next entry's. The last entry has
// no name and ends noreturn_callee, so 0x2fff would still be named and 0x3000 is not.
const panic_symbol symbols[] = {
    {0x1000, "fault_here"},
    {0x1200, "caller"},
    {0x2000, "noreturn_callee"},
    {0x3000, nullptr},
};

// The buffer takes "0x", 16 digits and the terminator: 2 + 16 + 1 = 19 bytes.
std::string address(uint64_t value)
{
    char text[19];
    snprintf(text, sizeof text, "0x%016llx", (unsigned long long)value);
    return text;
}

// A fault together with the stack and frame it points at. Since fault holds the address of frame,
// a test can change a register or a stack slot and the next text() shows it.
struct described {
    uint64_t stack[12];
    interrupt_frame frame;
    panic_fault fault;

    // Slot 12 is one past the end and serves as the stack's upper limit; it must not be read.
    uint64_t at(int slot) { return (uint64_t)&stack[slot]; }

    std::string text(size_t capacity = 4096)
    {
        std::string out(capacity, '\0');
        out.resize(panic_describe(fault, out.data(), capacity));
        return out;
    }
};

// On x86-64 a frame pointer addresses the caller's saved frame pointer, with the return address in
// the next slot up. So slots 2 and 3 are the first frame, slots 6 and 7 the second, and the 0 in
// slot 6 ends the chain.
described page_fault_in_a_call_chain(void)
{
    described d = {};
    d.frame.error_code = 2;
    d.frame.rip = 0x1010;
    // Two frames: the faulting function's, then its caller's, whose caller
    // saved no frame pointer (main's, as the boot code leaves it).
    d.frame.rbp = d.at(2);
    d.stack[2] = d.at(6);
    d.stack[3] = 0x1234;
    d.stack[6] = 0;
    // Just past a call that never returns: the next function starts here.
    d.stack[7] = 0x2000;
    d.frame.rsp = d.at(0);
    d.fault = {VECTOR_PAGE_FAULT, &d.frame, 0x123456789000, d.at(0), d.at(12), symbols, 4};
    return d;
}

TEST(Panic, ShowsTheFaultAndNamesEachFrame)
{
    described d = page_fault_in_a_call_chain();
    // The rip is looked up as it is: 0x1010 - 0x1000 = 0x10. A return address must be credited to
    // the function that made the call, even when it lies just past that function's end: 0x2000
    // counts as caller+0xe00 (0x2000 - 0x1200), not as noreturn_callee+0x0.
    EXPECT_EQ(d.text(),
              "panic: exception 14 (page fault), error code 0x2\n"
              "rip 0x0000000000001010 cr2 0x0000123456789000 rsp " + address(d.at(0)) +
              " rbp " + address(d.at(2)) + "\n"
              "backtrace:\n"
              "  0x0000000000001010 fault_here+0x10\n"
              "  0x0000000000001234 caller+0x34\n"
              "  0x0000000000002000 caller+0xe00\n");
}

// A corrupt chain ends the walk where it goes wrong; code outside the table
// goes unnamed.
TEST(Panic, BacktraceStopsAtACorruptChain)
{
    struct chain_case {
        const char *name;
        void (*corrupt)(described &d);
        // Return addresses still listed after the rip's own line. A bad frame pointer in the
        // register gives 0. A bad one saved in slot 2 gives 1, because the return address beside
        // it, 0x1234, is still good.
        int frames_named;
    };
    const chain_case cases[] = {
        {"frame pointer below the stack", [](described &d) { d.frame.rbp = d.at(0) - 64; }, 0},
        {"frame pointer past the stack", [](described &d) { d.frame.rbp = d.at(12); }, 0},
        {"misaligned frame pointer", [](described &d) { d.frame.rbp = d.at(2) + 4; }, 0},
        {"chain that goes down", [](described &d) { d.stack[2] = d.at(1); }, 1},
        {"chain into itself", [](described &d) { d.stack[2] = d.at(2); }, 1},
        {"return address 0", [](described &d) { d.stack[3] = 0; }, 0},
    };
    for (const chain_case &c : cases) {
        described d = page_fault_in_a_call_chain();
        c.corrupt(d);
        std::string text = d.text();
        size_t backtrace = text.find("backtrace:\n");
        ASSERT_NE(backtrace, std::string::npos) << c.name;
        // Skips the heading, which is 11 characters with its newline, so that only the address
        // lines are counted.
        std::string frames = text.substr(backtrace + 11);
        int lines = 0;
        for (char ch : frames)
            lines += ch == '\n';
        EXPECT_EQ(lines, 1 + c.frames_named) << c.name << "\n" << text;
    }
    described outside = page_fault_in_a_call_chain();
    outside.frame.rip = 0x3000;
    // Ends the walk at once, leaving the rip's line alone. The newline right after the address in
    // the expected text proves that no name follows: 0x3000 falls on the nameless entry and 0xfff
    // lies below the first.
    outside.frame.rbp = 0;
    EXPECT_NE(outside.text().find("backtrace:\n  0x0000000000003000\n"), std::string::npos)
        << outside.text();
    outside.frame.rip = 0xfff;
    EXPECT_NE(outside.text().find("backtrace:\n  0x0000000000000fff\n"), std::string::npos);
}

TEST(Panic, VectorsAndCodes)
{
    described d = page_fault_in_a_call_chain();
    d.fault.vector = VECTOR_GENERAL_PROTECTION;
    d.frame.error_code = 0x18;
    EXPECT_EQ(d.text().rfind("panic: exception 13 (general protection), error code 0x18\n", 0), 0u);
    d.fault.vector = 6;
    d.frame.error_code = 0;
    EXPECT_EQ(d.text().rfind("panic: exception 6 (invalid opcode), error code 0x0\n", 0), 0u);
}

TEST(Panic, TextIsCutToItsBuffer)
{
    described d = page_fault_in_a_call_chain();
    std::string whole = d.text();
    // One byte of the 20 goes to the terminator, so 19 characters of text remain, cut in mid-line.
    std::string cut = d.text(20);
    EXPECT_EQ(cut, whole.substr(0, 19));
}

TEST(Panic, LuaPositionNamesTheChunkAsLuaDoes)
{
    struct position_case {
        std::string source;
        int line;
        const char *shown;
    };
    // A leading "@" marks a file name and "=" a name to show as it stands; both marks are dropped.
    // Other sources are code, quoted up to the first line break, with dots where something was
    // left out.
    const position_case cases[] = {
        {"@prog.lua", 12, "lua: prog.lua:12\n"},
        {"=stdin", 1, "lua: stdin:1\n"},
        {"print(1)", 1, "lua: [string \"print(1)\"]:1\n"},
        {"x = 1\nerror()", 2, "lua: [string \"x = 1...\"]:2\n"},
        {std::string(50, 'a'), 1, "lua: [string \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...\"]:1\n"},
        {"@f.lua", -1, "lua: f.lua:-1\n"},
    };
    for (const position_case &c : cases) {
        panic_lua_position position = {c.source.data(), (uint32_t)c.source.size(), c.line};
        char out[128];
        panic_describe_lua(position, out, sizeof out);
        EXPECT_STREQ(out, c.shown) << c.source;
    }
}

// Stands in for a host function that faults: it looks where Lua stands.
panic_lua_position seen;
// Written by locate and read by seen_at. It is cleared before each case, so a chunk that never
// reaches locate shows as "nowhere" and not as the position of the case before.
bool found;

// The state passed in is left unused: inside a coroutine it would be the coroutine's own, and the
// search has to get there without that help.
int locate(lua_State *)
{
    found = panic_lua_locate(seen);
    return 0;
}

std::string seen_at(void)
{
    return found ? std::string(seen.source, seen.source_length) + ":" + std::to_string(seen.line)
                 : "nowhere";
}

TEST(Panic, LuaPositionFollowsTheResumedCoroutines)
{
    struct locate_case {
        const char *code;
        const char *where;
    };
    // The expected line is that of the innermost Lua function, with C functions such as table.sort
    // passed over. In the last case the coroutine runs nothing but the C function locate, so the
    // position falls back to the chunk that resumed it. The names keep their "=", because seen_at
    // shows the source before panic_describe_lua shortens it.
    const locate_case cases[] = {
        {"locate()", "=main:1"},
        {"\nlocal co = coroutine.create(function()\n locate()\nend)\ncoroutine.resume(co)", "=main:3"},
        {"coroutine.wrap(function()\n\n  locate()\nend)()", "=main:3"},
        {"coroutine.wrap(function()\n"
         "  coroutine.resume(coroutine.create(function() locate() end))\nend)()",
         "=main:2"},
        {"table.sort({1, 2}, function()\n  locate()\nend)", "=main:2"},
        {"coroutine.resume(coroutine.create(locate))", "=main:1"},
    };
    ASSERT_EQ(boot_system(""), 0);
    // Registered after the boot, since the function must be in the state that main_state then
    // points to.
    lua_register(main_state, "locate", locate);
    for (const locate_case &c : cases) {
        found = false;
        lua_State *L = main_state;
        ASSERT_EQ(luaL_loadbuffer(L, c.code, strlen(c.code), "=main"), LUA_OK) << c.code;
        ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK) << lua_tostring(L, -1);
        EXPECT_EQ(seen_at(), c.where) << c.code;
    }
}

TEST(Panic, NoLuaPositionWithoutAState)
{
    lua_State *kept = main_state;
    main_state = nullptr;
    panic_lua_position position;
    EXPECT_FALSE(panic_lua_locate(position));
    // Later tests use the same global, so it is put back. The check above is an EXPECT, which lets
    // the test go on to this line even when it fails.
    main_state = kept;
}

}
