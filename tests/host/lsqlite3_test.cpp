// The SQLite binding on the host, under the conditions of the machine:
// SQLite allocates from its own buddy heap (memsys5) and the C library's
// allocator has no memory while Lua runs.
#include <signal.h>
#include <stddef.h>
#include <sys/time.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "lsqlite3.h"
#include "lua.hpp"
#include "sqlite3.h"

// The kernel's C library has no memory to give. While a case runs, malloc
// and its family fail here too, so a binding that used them would fail as
// it would on the machine. glibc's own entry points stay reachable for
// everything else, Lua's allocator among them.
extern "C" void *__libc_malloc(size_t size);
// These are glibc's exported names for its own allocator, and they need C linkage to resolve to
// the library's symbols. Calling them skips the replacements below, so a caller that must get
// memory while the refusal flag is up goes through them, as lua_heap does.
extern "C" void *__libc_calloc(size_t count, size_t size);
// A null block makes this an ordinary allocation, as with realloc itself. lua_heap relies on that
// to serve Lua's new blocks and its resizes with a single call.
extern "C" void *__libc_realloc(void *block, size_t size);
// Only the three functions that hand out memory are replaced below; free stays the C library's
// own. The replacements pass on blocks from the same glibc heap, so a block obtained before the
// flag went up can still be released with a plain free while it is up.
extern "C" void __libc_free(void *block);

// One flag for the whole process, raised and lowered in pairs by run and close_state. It has
// static storage, so it is already false when the start-up code makes its first allocations,
// before any constructor has run. While it is up it hits every user of malloc in the process, the
// C++ runtime included, so no test code that may allocate belongs between the raising and the
// lowering.
static bool c_heap_refused;

// A definition in the program takes precedence over the one in the shared C library, so calls from
// other libraries arrive here too. The C++ runtime's operator new is one of them: a std::string
// that has to grow while the flag is up would throw std::bad_alloc.
extern "C" void *malloc(size_t size)
{
    // A null pointer is the standard answer for exhausted memory, so code that checks its
    // allocations takes its ordinary failure path and code that does not check them crashes inside
    // the test that caused it.
    return c_heap_refused ? nullptr : __libc_malloc(size);
}

// Replaced separately because glibc's calloc does not go through the public malloc: refusing
// malloc alone would leave this way to the C heap open.
extern "C" void *calloc(size_t count, size_t size)
{
    // The count and the size are passed on unmultiplied, so glibc keeps its own check for a
    // product that overflows and its own zeroing of the block.
    return c_heap_refused ? nullptr : __libc_calloc(count, size);
}

// Covers both uses of realloc, the resize and the allocation with a null block. Lua's stock
// allocator, the one luaL_newstate installs, is built on realloc and would be refused here, which
// is why the states in these tests are made with lua_heap instead.
extern "C" void *realloc(void *block, size_t size)
{
    // A refusal leaves the old block untouched and still owned by the caller, exactly as a real
    // failure of realloc does. Code that overwrites its only pointer with the result would
    // therefore lose the block here as well.
    return c_heap_refused ? nullptr : __libc_realloc(block, size);
}

namespace {

// 32 << 20 is 33554432 bytes, or 32 MiB, for everything SQLite holds at one time: page caches,
// statements, sorters and its in-memory databases. Both constants are int because sqlite3_config
// takes them as variable arguments and reads them back as int; a size_t here would be passed in
// the wrong width.
constexpr int SQLITE_HEAP_SIZE = 32 << 20;
// The buddy heap hands out blocks whose sizes are powers of two, and this is the smallest. A
// request for 10 bytes takes 64, one for 65 takes 128. sqlite3_memory_used counts these rounded
// sizes, so the figures the cases compare are somewhat larger than what was asked for.
constexpr int SQLITE_HEAP_MIN_BLOCK = 64;
// The array has static storage, so it takes nothing from the C heap and outlives every database
// the tests open. SQLite requires the start to be aligned to at least 8 bytes, which a plain char
// array does not promise; hence the explicit 16.
alignas(16) char sqlite_heap[SQLITE_HEAP_SIZE];

// SQLite takes its heap only before it first initialises.
void give_sqlite_its_heap()
{
    // The flag lives across both test suites, since each of them calls this function and either
    // may run first, or alone under a filter. A second sqlite3_config after sqlite3_initialize
    // would be answered with SQLITE_MISUSE and fail the assertion, so later calls must do nothing.
    static bool given = false;
    if (!given) {
        // The option is accepted only by an SQLite built with one of its static-heap allocators.
        // Without it the call returns an error and the assertion stops here, rather than letting
        // the cases run on the default allocator, which would use the malloc that they refuse.
        ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_HEAP, sqlite_heap, SQLITE_HEAP_SIZE,
                                 SQLITE_HEAP_MIN_BLOCK),
                  SQLITE_OK);
        // Initialising explicitly fixes the heap now, while the C heap is still open. Left to
        // itself SQLite would initialise at the first use that needs it, in the middle of a case
        // with malloc refused.
        ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
        // Set only after both assertions have passed. A failed ASSERT returns from the function at
        // once, so the flag stays false and the next suite to start tries again instead of
        // assuming a heap that was never installed.
        given = true;
    }
}

// Lua's allocator for every state in these tests, in the form lua_newstate expects. The first
// parameter is the user pointer, which is passed as null, and the third is the old size, which Lua
// fills with a type tag when the block is null; glibc needs neither. It goes straight to glibc's
// entry points, so Lua keeps its memory while malloc is refused to the binding.
void *lua_heap(void *, void *block, size_t, size_t size)
{
    // Lua asks for size 0 to release a block and expects null back. The case is written out
    // because what realloc does with size 0 differs between C libraries. The block may itself be
    // null here, which free accepts.
    if (size == 0) {
        __libc_free(block);
        return nullptr;
    }
    // Handles a new block, a growth and a shrink alike. On failure it returns null and keeps the
    // old block, which is what Lua counts on: it collects garbage and tries again, or raises its
    // memory error with the old data intact.
    return __libc_realloc(block, size);
}

// The preemption hook of the scheduler: a task that runs past its count
// yields.
void yield_hook(lua_State *L, lua_Debug *)
{
    // A hook may yield only from a count or line event, with no values, and as its last action, so
    // the 0 is required. When SQLite sits on the C stack between the coroutine and the callback,
    // Lua cannot yield and this call raises "attempt to yield across a C-call boundary" instead.
    // The case HookedCoroutineCallbacksFailCleanly expects that text; between rows the same call
    // simply suspends the task.
    lua_yield(L, 0);
}

// set_yield_hook(co, count)
int set_yield_hook(lua_State *L)
{
    // A hook belongs to one Lua thread, so it is set on the coroutine passed in and not on the
    // calling thread L. The chunk that resumes the coroutine keeps running without interruption.
    lua_State *co = lua_tothread(L, 1);
    // lua_tothread gives null for anything that is not a coroutine, no argument included. The
    // check turns that into a Lua argument error before lua_sethook would use the pointer.
    luaL_argcheck(L, co != nullptr, 1, "coroutine expected");
    // The count is in instructions of Lua's virtual machine. With the 1000 that the cases pass, a
    // loop of 20000 rounds, at two or more instructions a round, executes over 40000 of them and
    // so meets the hook at least 40 times. That is why one call of spin is certain to be
    // interrupted, whatever the exact instruction count is.
    lua_sethook(co, yield_hook, LUA_MASKCOUNT, static_cast<int>(luaL_checkinteger(L, 2)));
    return 0;
}

// The handler has nothing to do, but it must exist. The default action of SIGALRM ends the
// process, and an ignored signal would not wake a sleep; only a signal that runs a handler makes
// the sleep return early with EINTR.
void cut_sleep(int) {}

// cut_sleeps(on): from now on, or no longer, a signal every few
// milliseconds cuts short whatever sleep runs (EINTR), as Ctrl+C cuts the
// kernel's.
int cut_sleeps(lua_State *L)
{
    // 20000 microseconds is 20 ms, or up to 50 signals a second. The case that uses it sets a busy
    // timeout of 600000 ms, ten minutes, so a wait that ends at its first interrupted sleep is
    // over almost at once, while one that resumed its sleeps would hold up the test visibly. The
    // value has to stay below 1000000, the limit of tv_usec.
    constexpr long CUT_EVERY_US = 20000;
    // Zeroing the structure leaves the flags empty, SA_RESTART among them, and so does not ask the
    // system to resume interrupted calls. File calls that can block may see EINTR as well while
    // the timer runs.
    struct sigaction action = {};
    action.sa_handler = cut_sleep;
    // The handler goes in before the timer is armed, since a SIGALRM that came first would end the
    // process. It is installed on the call that switches off too, and is never taken out, so a
    // signal still pending when the timer stops finds a handler.
    sigaction(SIGALRM, &action, nullptr);
    // The zeroed value is also the request to stop: setitimer with an it_value of zero disarms the
    // timer. Only a true argument fills it in, so cut_sleeps(false), cut_sleeps(nil) and
    // cut_sleeps() all switch the signals off.
    struct itimerval every = {};
    if (lua_toboolean(L, 1))
        every.it_interval.tv_usec = every.it_value.tv_usec = CUT_EVERY_US;
    // The real-time timer is needed because it goes on counting while the process sleeps. The
    // virtual and profiling timers count processor time, which hardly passes during a sleep, so
    // they would not cut one short.
    setitimer(ITIMER_REAL, &every, nullptr);
    return 0;
}

// Lets a chunk compare SQLite's memory before and after an action. The figure covers the whole
// process and not one connection, so a chunk should collect garbage before its first reading;
// otherwise statements waiting for the collector are counted in one reading and gone in the next.
int sqlite_memory_used(lua_State *L)
{
    // SQLite returns a 64-bit integer and Lua receives a floating-point number. A double holds
    // whole numbers exactly up to 2^53, and the heap ends at 2^25 bytes, so the equality test in
    // ClosingCollectingAndAbandoning compares exact values.
    lua_pushnumber(L, static_cast<lua_Number>(sqlite3_memory_used()));
    return 1;
}

// The message handler of run. Lua calls it at the point of the error, before the stack unwinds, so
// the traceback can still name the line of the chunk that failed. It runs while the C heap is
// refused and builds its text with Lua's memory only.
int traceback(lua_State *L)
{
    // Several cases raise a table as the error, which has no text of its own; luaL_tolstring turns
    // any value into a string, using __tostring where there is one. Level 1 starts the traceback
    // at the function that raised the error and leaves out this handler, which is level 0.
    luaL_traceback(L, L, luaL_tolstring(L, 1, nullptr), 1);
    return 1;
}

// Builds the state that the cases and the two-state test run in: standard libraries, the binding
// under package.loaded, and three helper functions as globals. The C heap is open here; refusal
// begins with run. The caller owns the state and ends it with close_state, so that the finalizers
// run under refusal as well.
lua_State *new_state()
{
    // lua_newstate installs no panic function, unlike luaL_newstate. The calls that follow run
    // outside any protected call, so an error in one of them aborts the whole test program rather
    // than failing a single case.
    lua_State *L = lua_newstate(lua_heap, nullptr);
    luaL_openlibs(L);
    // The last argument, 0, keeps the module out of the globals: a chunk has to call
    // require("lsqlite3"), which finds the entry this call has put into package.loaded.
    luaL_requiref(L, "lsqlite3", luaopen_lsqlite3, 0);
    // luaL_requiref leaves a copy of the module on the stack. It has to go, so that the state is
    // handed over with an empty stack and the results of run are the only values on it.
    lua_pop(L, 1);
    // The helpers are globals because each chunk is compiled on its own and can reach them by name
    // alone. They exist only in states made here; a chunk run in a state built by hand must do
    // without them.
    lua_register(L, "set_yield_hook", set_yield_hook);
    lua_register(L, "sqlite_memory_used", sqlite_memory_used);
    lua_register(L, "cut_sleeps", cut_sleeps);
    // The state is returned with no database open. Nothing is shared between two such states
    // except what belongs to the process: SQLite's heap and settings, the refusal flag and the
    // signal timer.
    return L;
}

// Runs a chunk with the C heap refused; "" when it ran through, else the
// error with a traceback. Its results are left on the stack.
std::string run(lua_State *L, const char *source, int results = 0)
{
    // The handler goes below the chunk, because lua_pcall needs it at a stack position that
    // survives the call. The chunk and its arguments are consumed; the handler is not, and has to
    // be removed by hand.
    lua_pushcfunction(L, traceback);
    // Taken as an absolute index. A relative one would point at the chunk as soon as
    // luaL_loadstring has pushed it.
    int handler = lua_gettop(L);
    // Raised only after the handler is in place and held over both compiling and running. Neither
    // call lets a Lua error escape, as loading and lua_pcall report errors through their status,
    // so control always comes back to the line that lowers the flag.
    c_heap_refused = true;
    // A chunk that does not compile skips the call and leaves its message on the stack. The
    // handler has not run in that case, so the message carries the line of the syntax error but no
    // traceback.
    int status = luaL_loadstring(L, source);
    if (status == LUA_OK)
        status = lua_pcall(L, 0, results, handler);
    // Lowered before anything else happens, since the std::string built below may need the C heap,
    // and so may GoogleTest when it reports a failure.
    c_heap_refused = false;
    // On success this slides the results down by one, so the caller finds exactly as many new
    // values as it asked for, at the top of the stack. With the default of 0 results the stack is
    // as it was before the call. On failure the error message alone remains.
    lua_remove(L, handler);
    // lua_pcall adjusts the number of results, so a caller that asks for one gets one even if the
    // chunk returned nothing; the value is then nil. Its lua_tostring is a null pointer, which
    // EXPECT_STREQ reports as a mismatch instead of crashing.
    if (status == LUA_OK)
        return "";
    // The text is copied before the pop. The pointer from lua_tostring belongs to Lua, and once
    // the value is off the stack the collector may free it.
    std::string error = lua_tostring(L, -1);
    // Leaves the stack balanced after a failure too, so the same state can be given another chunk.
    lua_pop(L, 1);
    return error;
}

// Closing runs the finalizer of every object still alive, and databases, statements and backups
// that a chunk left open are closed there. Doing it under refusal holds that clean-up code to the
// same rule as the rest of the binding, which a plain lua_close would not.
void close_state(lua_State *L)
{
    c_heap_refused = true;
    // After this call the state and every string obtained from it are gone. The order in which the
    // objects are finalized is Lua's, not the chunk's, so a statement may come after the database
    // it was made from or before it.
    lua_close(L);
    c_heap_refused = false;
}

// One parameter of the test suite. Both members point at string literals, which live as long as
// the program, so GoogleTest can copy the structure freely without owning anything.
struct LuaCase {
    // Becomes part of the test's full name, so it must be unique in the table and made of letters,
    // digits and underscores only; GoogleTest rejects a duplicate or any other character when it
    // registers the tests.
    const char *name;
    // A complete Lua chunk that reports failure by raising an error, normally through assert.
    // Whatever it returns is dropped, since the test asks run for no results.
    const char *source;
};

// GoogleTest finds this function by the argument's type, so it must stay in the same namespace as
// LuaCase. Without it a parameter would be printed as the raw bytes of two pointers, which say
// nothing and may change from run to run.
void PrintTo(const LuaCase &c, std::ostream *out)
{
    *out << c.name;
}

// Each chunk gets a fresh Lua state, so a new case may set globals and hooks freely, but it shares
// SQLite's process-wide settings with the others: one that sets temp_directory must clear it
// again, as the second case does. The raw strings end at )lua" because the Lua code is full of )"
// itself, for instance in "SELECT keep()", which would end a string with a plain delimiter. A new
// case needs only an entry here; the instantiation below picks it up.
const LuaCase lua_cases[] = {
    {"RoundTripThroughEveryIterator", R"lua(
        local sqlite3 = require("lsqlite3")
        local db = assert(sqlite3.open_memory())
        assert(db:exec([[
            CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL);
            INSERT INTO t (name, score) VALUES ('ann', 1.5);
            INSERT INTO t (name, score) VALUES ('bob', NULL);
            INSERT INTO t (name, score) VALUES ('cy', 3);
        ]]) == sqlite3.OK)
        assert(db:changes() == 1 and db:total_changes() == 3 and db:last_insert_rowid() == 3)

        local named = {}
        for row in db:nrows("SELECT * FROM t ORDER BY id") do named[#named + 1] = row end
        assert(#named == 3)
        assert(named[1].id == 1 and named[1].name == "ann" and named[1].score == 1.5)
        assert(named[2].score == nil and named[3].score == 3)

        local n = 0
        for row in db:rows("SELECT id, name FROM t ORDER BY id") do
            n = n + 1
            assert(row[1] == n and row[2] == named[n].name and #row == 2)
        end
        assert(n == 3)

        local seen = {}
        for id, name, score in db:urows("SELECT id, name, score FROM t ORDER BY id") do
            seen[id] = name .. ":" .. tostring(score)
        end
        assert(seen[1] == "ann:1.5" and seen[2] == "bob:nil" and seen[3] == "cy:3")

        -- exec's callback sees text; a non-zero number stops the statement.
        local rows = {}
        local rc = db:exec("SELECT id, name, score FROM t ORDER BY id",
            function(udata, ncols, values, names)
                assert(udata == "u" and ncols == 3 and names[1] == "id" and names[3] == "score")
                rows[#rows + 1] = values
                if #rows == 2 then return 1 end
            end, "u")
        assert(rc == sqlite3.ABORT and #rows == 2)
        assert(rows[1][1] == "1" and rows[1][3] == "1.5" and rows[2][3] == nil)
        assert(db:exec("SELECT 1", function() return 0 end) == sqlite3.OK)

        -- The loop body may write the table it reads.
        for id in db:urows("SELECT id FROM t") do
            db:exec("UPDATE t SET score = " .. id * 10 .. " WHERE id = " .. id)
        end
        for row in db:nrows("SELECT id, score FROM t") do assert(row.score == row.id * 10) end
        for row in db:nrows("SELECT * FROM t WHERE 0") do error("no rows expected") end

        assert(sqlite3.complete("SELECT 1;") and not sqlite3.complete("SELECT 1"))
        assert(sqlite3.version() == "3.40.1" and sqlite3.lversion() == "0.9.5")
        assert(sqlite3.OK == 0 and sqlite3.ERROR == 1 and sqlite3.CONSTRAINT == 19
            and sqlite3.MISUSE == 21 and sqlite3.ROW == 100 and sqlite3.DONE == 101)
    )lua"},

    {"ModuleConstantsFlagsAndPointers", R"lua(
        local sqlite3 = require("lsqlite3")
        -- SQLite's own values, written out here rather than taken from it.
        local values = {
            INTEGER = 1, FLOAT = 2, TEXT = 3, BLOB = 4, NULL = 5,
            CREATE_INDEX = 1, CREATE_TABLE = 2, CREATE_TEMP_INDEX = 3, CREATE_TEMP_TABLE = 4,
            CREATE_TEMP_TRIGGER = 5, CREATE_TEMP_VIEW = 6, CREATE_TRIGGER = 7, CREATE_VIEW = 8,
            DELETE = 9, DROP_INDEX = 10, DROP_TABLE = 11, DROP_TEMP_INDEX = 12,
            DROP_TEMP_TABLE = 13, DROP_TEMP_TRIGGER = 14, DROP_TEMP_VIEW = 15, DROP_TRIGGER = 16,
            DROP_VIEW = 17, INSERT = 18, PRAGMA = 19, READ = 20, SELECT = 21, TRANSACTION = 22,
            UPDATE = 23, ATTACH = 24, DETACH = 25, ALTER_TABLE = 26, REINDEX = 27, ANALYZE = 28,
            CREATE_VTABLE = 29, DROP_VTABLE = 30, FUNCTION = 31, SAVEPOINT = 32,
            OPEN_READONLY = 0x1, OPEN_READWRITE = 0x2, OPEN_CREATE = 0x4, OPEN_URI = 0x40,
            OPEN_MEMORY = 0x80, OPEN_NOMUTEX = 0x8000, OPEN_FULLMUTEX = 0x10000,
            OPEN_SHAREDCACHE = 0x20000, OPEN_PRIVATECACHE = 0x40000,
            BUSY = 5, INTERRUPT = 9, READONLY = 8, CANTOPEN = 14,
        }
        for name, value in pairs(values) do
            assert(sqlite3[name] == value, name .. " is " .. tostring(sqlite3[name]))
        end

        -- The module is read-only.
        local ok, err = pcall(function() sqlite3.OK = 1 end)
        assert(not ok and err:find("attempt to change readonly table", 1, true), err)
        ok, err = pcall(function() sqlite3.added = print end)
        assert(not ok and sqlite3.OK == 0 and sqlite3.added == nil)
        local listed = {}
        for name, value in pairs(sqlite3) do
            assert(sqlite3[name] == value)
            listed[name] = true
        end
        assert(listed.open and listed.OK and listed.OPEN_PRIVATECACHE and listed.SAVEPOINT)

        -- open's flags are honoured: a read-only open creates nothing and
        -- writes nothing.
        local path = os.tmpname()
        assert(os.remove(path))
        local none, code = sqlite3.open(path, sqlite3.OPEN_READONLY)
        assert(none == nil and code == sqlite3.CANTOPEN)
        assert(not os.remove(path), "a read-only open created the file")
        local db = assert(sqlite3.open(path))
        assert(db:exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)") == sqlite3.OK)
        db:close()
        local reader = assert(sqlite3.open(path, sqlite3.OPEN_READONLY))
        assert(reader:exec("INSERT INTO t VALUES (2)") == sqlite3.READONLY)
        for n in reader:urows("SELECT count(*) FROM t") do assert(n == 1) end
        reader:close()
        assert(os.remove(path))

        -- temp_directory answers with the directory before the call.
        assert(sqlite3.temp_directory() == nil)
        assert(sqlite3.temp_directory("/scratch") == nil)
        assert(sqlite3.temp_directory() == "/scratch")
        assert(sqlite3.temp_directory(nil) == "/scratch" and sqlite3.temp_directory() == nil)

        -- open_ptr gives back the object that owns the connection.
        local memory = sqlite3.open_memory()
        local pointer = memory:get_ptr()
        assert(type(pointer) == "userdata" and sqlite3.open_ptr(pointer) == memory)
        memory:close()
        ok, err = pcall(sqlite3.open_ptr, pointer)
        assert(not ok and err:find("not a valid SQLite3 pointer", 1, true), err)
        ok, err = pcall(sqlite3.open_ptr, {})
        assert(not ok and err:find("userdata expected, got table", 1, true), err)
    )lua"},

    {"PreparedStatementsBindAndReturnEveryType", R"lua(
        local sqlite3 = require("lsqlite3")
        local db = sqlite3.open_memory()
        db:exec("CREATE TABLE v (a INTEGER, b REAL, c TEXT, d, e BLOB)")
        local insert = assert(db:prepare("INSERT INTO v VALUES (?, ?, ?, ?, ?)"))
        assert(insert:isopen() and insert:bind_parameter_count() == 5)
        assert(insert:bind_parameter_name(1) == nil)

        assert(insert:bind(1, 42) == sqlite3.OK and insert:bind(2, 2.5) == sqlite3.OK)
        assert(insert:bind(3, "te\0xt") == sqlite3.OK and insert:bind(4, true) == sqlite3.OK)
        assert(insert:bind(5, nil) == sqlite3.OK and insert:bind(6, 1) == sqlite3.RANGE)
        assert(insert:step() == sqlite3.DONE and insert:reset() == sqlite3.OK)
        assert(insert:bind_values(2^53, -0.25, "", false, nil) == sqlite3.OK)
        assert(insert:step() == sqlite3.DONE and insert:reset() == sqlite3.OK)
        -- A reset keeps the bindings: only the blob changes.
        assert(insert:bind_blob(5, "\1\2\0\3") == sqlite3.OK)
        assert(insert:step() == sqlite3.DONE and insert:reset() == sqlite3.OK)
        assert(insert:bind_values(2^63, 0.5, "x", 1, 2) == sqlite3.OK)
        assert(insert:step() == sqlite3.DONE and insert:finalize() == sqlite3.OK)
        assert(not insert:isopen())
        local ok, err = pcall(function() insert:bind_values(1) end)
        assert(not ok and err:find("closed sqlite virtual machine"), err)

        -- prepare hands back the SQL after the statement it made.
        local first, rest = db:prepare("SELECT 1; SELECT 'two';  ")
        assert(first:step() == sqlite3.ROW and rest == " SELECT 'two';  ")
        local second, last = db:prepare(rest)
        assert(second:step() == sqlite3.ROW and second:get_value(0) == "two" and last == "  ")
        assert(db:prepare(last) == nil)
        first:finalize()
        second:finalize()

        local named = assert(db:prepare("INSERT INTO v (a, b, c, d) VALUES (:a, $b, @c, ?)"))
        assert(named:bind_parameter_name(1) == ":a" and named:bind_parameter_name(2) == "$b")
        assert(named:bind_names({a = 7, ["$b"] = 8.5, c = "at", [4] = "fourth"}) == sqlite3.OK)
        assert(named:step() == sqlite3.DONE)
        named:finalize()

        local expected = {
            {"integer", 42, "real", 2.5, "text", "te\0xt", "integer", 1, "null", nil},
            {"integer", 2^53, "real", -0.25, "text", "", "integer", 0, "null", nil},
            {"integer", 2^53, "real", -0.25, "text", "", "integer", 0, "blob", "\1\2\0\3"},
            {"real", 2^63, "real", 0.5, "text", "x", "integer", 1, "integer", 2},
            {"integer", 7, "real", 8.5, "text", "at", "text", "fourth", "null", nil},
        }
        local query = db:prepare([[SELECT typeof(a), a, typeof(b), b, typeof(c), c,
                                          typeof(d), d, typeof(e), e FROM v ORDER BY rowid]])
        assert(query:columns() == 10)
        local n = 0
        for row in query:rows() do
            n = n + 1
            for i = 1, 10 do
                assert(row[i] == expected[n][i], "row " .. n .. " column " .. i)
            end
        end
        assert(n == #expected)

        -- The statement's own iterators reset it at the end: it runs again.
        n = 0
        for kind, a in query:urows() do n = n + 1; assert(a == expected[n][2]) end
        assert(n == #expected)
        n = 0
        for row in query:nrows() do n = n + 1; assert(row["typeof(c)"] == "text") end
        assert(n == #expected)

        local one = db:prepare("SELECT a AS first, c AS third, a + 1 FROM v WHERE a = 7")
        assert(one:step() == sqlite3.ROW)
        assert(one:get_value(0) == 7 and one:get_value(1) == "at" and one:get_value(2) == 8)
        local values = one:get_values()
        assert(#values == 3 and values[1] == 7 and values[3] == 8)
        local byname = one:get_named_values()
        assert(byname.first == 7 and byname.third == "at")
        local a, c, sum = one:get_uvalues()
        assert(a == 7 and c == "at" and sum == 8)
        local names = one:get_names()
        assert(names[1] == "first" and names[2] == "third" and names[3] == "a + 1")
        local first, third = one:get_unames()
        assert(first == "first" and third == "third")
        local types = one:get_types()
        assert(types[1] == "INTEGER" and types[2] == "TEXT" and types[3] == nil)
        assert(one:get_name(0) == "first" and one:get_name(2) == "a + 1")
        assert(one:get_type(1) == "TEXT" and one:get_type(2) == nil)
        local first_type, third_type = one:get_utypes()
        assert(first_type == "INTEGER" and third_type == "TEXT")
        local named_types = one:get_named_types()
        assert(named_types.first == "INTEGER" and named_types.third == "TEXT")
        assert(named_types["a + 1"] == nil)
        -- lsqlite3's older names for the same methods.
        assert(one:idata()[3] == 8 and one:inames()[2] == "third" and one:itypes()[1] == "INTEGER")
        assert(one:data().third == "at" and one:type().first == "INTEGER")
        for _, method in ipairs({"get_value", "get_name", "get_type"}) do
            for _, column in ipairs({-1, 3}) do
                local ok, err = pcall(one[method], one, column)
                assert(not ok and err:find("index out of range [0..2]", 1, true), err)
            end
        end
        local last = db:prepare("INSERT INTO v (a) VALUES (1)")
        last:step()
        assert(last:last_insert_rowid() == db:last_insert_rowid() and db:last_insert_rowid() == 6)
        last:finalize()
        assert(one:step() == sqlite3.DONE)
        one:finalize()
    )lua"},

    {"ErrorsGiveTheDocumentedResults", R"lua(
        local sqlite3 = require("lsqlite3")
        local db = sqlite3.open_memory()
        db:exec("CREATE TABLE u (k TEXT PRIMARY KEY NOT NULL)")
        assert(db:exec("INSERT INTO u VALUES ('x')") == sqlite3.OK)
        assert(db:last_insert_rowid() == 1 and db:changes() == 1)
        assert(db:exec("INSERT INTO u VALUES ('x')") == sqlite3.CONSTRAINT)
        assert(db:errcode() == sqlite3.CONSTRAINT and db:error_code() == sqlite3.CONSTRAINT)
        assert(db:errmsg() == "UNIQUE constraint failed: u.k")
        assert(db:error_message() == db:errmsg())

        local insert = db:prepare("INSERT INTO u VALUES (?)")
        insert:bind(1, nil)
        assert(insert:step() == sqlite3.CONSTRAINT and db:errmsg() == "NOT NULL constraint failed: u.k")
        assert(insert:reset() == sqlite3.CONSTRAINT and insert:bind(1, "y") == sqlite3.OK)
        assert(insert:step() == sqlite3.DONE and db:last_insert_rowid() == 2)
        insert:finalize()

        assert(db:exec("SELEKT 1") == sqlite3.ERROR and db:errmsg():find("syntax error"))
        local none, code, message = db:prepare("SELECT * FROM missing")
        assert(none == nil and code == sqlite3.ERROR and message == "no such table: missing")
        none, code, message = db:prepare("  -- only a comment")
        assert(none == nil and code == sqlite3.MISUSE and message == "no SQL statement to prepare")

        local failures = {
            {function() for r in db:nrows("SELECT nope FROM u") do end end, "no such column: nope"},
            {function() for r in db:rows("SELECT abs(-9223372036854775807 - 1)") do end end,
             "integer overflow"},
            {function() for r in db:urows("SELEKT") do end end, "syntax error"},
            {function() db:exec({}) end, "bad argument #1 to 'exec' (string expected, got table)"},
            {function() db.exec(42, "SELECT 1") end, "sqlite database expected, got number"},
            {function() db:prepare("SELECT ?"):bind(1, {}) end,
             "bad argument #2 to 'bind' (number, string, boolean or nil expected)"},
            {function() db:prepare("SELECT ?, ?"):bind_values(1) end,
             "incorrect number of parameters to bind (1 given, 2 to bind)"},
            {function() db:create_function("f", 1, "not a function") end,
             "bad argument #3 to 'create_function' (function expected, got string)"},
            {function() sqlite3.open() end, "bad argument #1 to 'open' (string expected, got no value)"},
        }
        for i, failure in ipairs(failures) do
            local ok, err = pcall(failure[1])
            assert(not ok and err:find(failure[2], 1, true), i .. ": " .. tostring(err))
        end

        local closed, open_code, open_message = sqlite3.open("/nonexistent/directory/x.db")
        assert(closed == nil and open_code == sqlite3.CANTOPEN)
        assert(open_message == "unable to open database file")

        -- Still usable after all of that, with nothing left running.
        assert(db:exec("INSERT INTO u VALUES ('z'); DROP TABLE u") == sqlite3.OK, db:errmsg())
    )lua"},

    {"UserFunctionsAggregatesAndCollations", R"lua(
        local sqlite3 = require("lsqlite3")
        local db = sqlite3.open_memory()
        db:exec([[CREATE TABLE w (word TEXT, n INTEGER);
                  INSERT INTO w VALUES ('b', 2), ('A', 1), ('c', 3), ('D', 4), ('a', 5)]])

        local forms = {
            {function(ctx) ctx:result(7) end, "integer", 7},
            {function(ctx) ctx:result(7.5) end, "real", 7.5},
            {function(ctx) ctx:result("s") end, "text", "s"},
            {function(ctx) ctx:result(true) end, "integer", 1},
            {function(ctx) ctx:result(nil) end, "null", nil},
            {function(ctx) ctx:result_null() end, "null", nil},
            {function(ctx) ctx:result_number(2) end, "real", 2},
            {function(ctx) ctx:result_double(2.5) end, "real", 2.5},
            {function(ctx) ctx:result_int(3.9) end, "integer", 3},
            {function(ctx) ctx:result_int(-3.9) end, "integer", -3},
            {function(ctx) ctx:result_int(2^53 + 2) end, "integer", 2^53 + 2},
            {function(ctx) ctx:result_int(1e300) end, "integer", 2^63},
            {function(ctx) ctx:result_text("t\0x") end, "text", "t\0x"},
            {function(ctx) ctx:result_blob("\0b") end, "blob", "\0b"},
            {function(ctx) end, "null", nil},
        }
        assert(db:create_function("pick", 1, function(ctx, i) forms[i][1](ctx) end) == true)
        for i, form in ipairs(forms) do
            local st = db:prepare("SELECT typeof(pick(?1)), pick(?1)")
            st:bind_values(i)
            assert(st:step() == sqlite3.ROW)
            local kind, value = st:get_uvalues()
            assert(kind == form[2] and value == form[3], "form " .. i)
            st:finalize()
        end

        -- Arguments arrive as Lua values; user data and variadic functions.
        local got
        db:create_function("args", -1, function(ctx, ...)
            got = {n = select("#", ...), ...}
            ctx:result(ctx:user_data())
        end, "hello")
        for greeting in db:urows("SELECT args(1, 2.5, 'x', x'00ff', NULL)") do
            assert(greeting == "hello")
        end
        assert(got.n == 5 and got[1] == 1 and got[2] == 2.5 and got[3] == "x")
        assert(got[4] == "\0\255" and got[5] == nil)

        -- The context is valid only during the call.
        local kept
        db:create_function("keep", 0, function(ctx)
            assert(tostring(ctx):match("^sqlite function context %(.+%)$")
                and not tostring(ctx):find("closed"))
            kept = ctx
        end)
        db:exec("SELECT keep()")
        assert(tostring(kept) == "sqlite function context (closed)")
        local ok, err = pcall(function() kept:result(1) end)
        assert(not ok and err:find("attempt to use closed sqlite function context"), err)

        -- result_error makes the statement fail; it is no Lua error.
        db:create_function("refuse", 0, function(ctx) ctx:result_error("refused here") end)
        assert(db:exec("SELECT refuse()") == sqlite3.ERROR and db:errmsg() == "refused here")
        ok, err = pcall(function() for r in db:nrows("SELECT refuse()") do end end)
        assert(not ok and err:find("refused here"))

        -- Names are case-insensitive: registering TWICE replaces twice.
        db:create_function("twice", 1, function(ctx, x) ctx:result(x * 2) end)
        for v in db:urows("SELECT twice(21)") do assert(v == 42) end
        db:create_function("TWICE", 1, function(ctx, x) ctx:result(x * 3) end)
        for v in db:urows("SELECT twice(21)") do assert(v == 63) end

        -- Aggregates keep one context, and its data, per group.
        assert(db:create_aggregate("letters", 1,
            function(ctx, word)
                ctx:set_aggregate_data((ctx:get_aggregate_data() or "") .. word)
            end,
            function(ctx)
                ctx:result(ctx:user_data() .. (ctx:get_aggregate_data() or "")
                    .. ctx:aggregate_count())
            end, "#") == true)
        local groups = {}
        for key, letters in db:urows([[SELECT lower(word), letters(word) FROM w
                                      GROUP BY lower(word) ORDER BY 1]]) do
            groups[#groups + 1] = key .. "=" .. letters
        end
        assert(table.concat(groups, " ") == "a=#Aa2 b=#b1 c=#c1 d=#D1", table.concat(groups, " "))
        for v in db:urows("SELECT letters(word) FROM w WHERE 0") do assert(v == "#0") end

        -- A collation orders by its function: here reversed, ignoring case.
        -- As in lsqlite3 0.9.5, installing one returns nothing.
        assert(select("#", db:create_collation("reverse_nocase", function(a, b)
            a, b = a:lower(), b:lower()
            if a < b then return 1 elseif a > b then return -1 end
            return 0
        end)) == 0)
        local order = {}
        for word in db:urows("SELECT word FROM w WHERE word <> 'a' ORDER BY word COLLATE reverse_nocase") do
            order[#order + 1] = word
        end
        assert(table.concat(order) == "DcbA", table.concat(order))

        -- Replacing a function while a statement runs is refused by SQLite.
        local running = db:prepare("SELECT twice(n) FROM w")
        assert(running:step() == sqlite3.ROW)
        assert(db:create_function("twice", 1, function(ctx, x) ctx:result(0) end) == false)
        assert(db:errcode() == sqlite3.BUSY)
        assert(running:step() == sqlite3.ROW and running:get_value(0) == 3 * 1)
        running:finalize()
    )lua"},

    {"CallbackErrorsReachTheCallerAndLeaveTheDatabaseUsable", R"lua(
        local sqlite3 = require("lsqlite3")
        local db = sqlite3.open_memory()
        db:exec([[CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);
                  CREATE TABLE words (w TEXT); INSERT INTO words VALUES ('b'), ('a')]])
        local marker = {}
        local function fail_at_two(x) if x == 2 then error(marker) end end
        local function boom_at_two(x) if x == 2 then error("boom at two", 0) end end
        db:create_function("bad_function", 1, function(ctx, x) boom_at_two(x); ctx:result(x) end)
        db:create_function("bad_value", 0, function(ctx) error(marker) end)
        db:create_aggregate("bad_step", 1, function(ctx, x) boom_at_two(x) end,
                            function(ctx) ctx:result(0) end)
        db:create_aggregate("bad_final", 1, function(ctx, x) end,
                            function(ctx) error("boom at two", 0) end)
        db:create_collation("bad_collation", function(a, b) error(marker) end)

        local function usable(name)
            -- Nothing is left running: the table can be written and dropped.
            assert(db:exec([[CREATE TABLE scratch (y); INSERT INTO scratch VALUES (1);
                             DROP TABLE scratch]]) == sqlite3.OK, name .. ": " .. db:errmsg())
            local sum = 0
            for x in db:urows("SELECT x FROM t") do sum = sum + x end
            assert(sum == 6, name)
        end

        -- A function's or an aggregate's error is its statement's SQL error,
        -- with the Lua message; an iterator raises that message.
        local sql_errors = {
            exec_function = function() return db:exec("SELECT bad_function(x) FROM t") end,
            step_function = function()
                local st = db:prepare("SELECT bad_function(x) FROM t")
                local rc = st:step()
                while rc == sqlite3.ROW do rc = st:step() end
                st:finalize()
                return rc
            end,
            aggregate_step = function() return db:exec("SELECT bad_step(x) FROM t") end,
            aggregate_final = function() return db:exec("SELECT bad_final(x) FROM t") end,
            nested_exec = function()
                local inner, message
                db:exec("SELECT 1", function()
                    inner, message = db:exec("SELECT bad_function(x) FROM t"), db:errmsg()
                end)
                return inner, message
            end,
        }
        for name, run in pairs(sql_errors) do
            local rc, message = run()
            message = message or db:errmsg()
            assert(rc == sqlite3.ERROR and message == "boom at two", name .. ": " .. message)
            usable(name)
        end
        local raised = {
            nrows = function() for r in db:nrows("SELECT bad_function(x) FROM t") do end end,
            statement_iterator = function()
                for v in db:prepare("SELECT bad_function(x) FROM t"):urows() do end
            end,
            grouped = function() for r in db:rows("SELECT x, bad_step(x) FROM t GROUP BY x") do end end,
        }
        for name, run in pairs(raised) do
            local ok, err = pcall(run)
            assert(not ok and err:find(": boom at two$"), name .. ": " .. tostring(err))
            usable(name)
        end
        assert(db:exec("SELECT bad_value()") == sqlite3.ERROR and db:errmsg() == "error in Lua function")

        -- exec's row callback and a collation have no SQL error to become:
        -- the error itself reaches the caller, once SQLite has stopped.
        local contained = {
            exec_row = function() db:exec("SELECT x FROM t", function(_, _, v) fail_at_two(tonumber(v[1])) end) end,
            collation = function()
                local st = db:prepare("SELECT x FROM t ORDER BY CAST(x AS TEXT) COLLATE bad_collation")
                st:step()
            end,
            -- Stopped before it is built: an index in a wrong order would
            -- corrupt the table.
            collation_index = function()
                db:exec("CREATE INDEX words_by_bad ON words (w COLLATE bad_collation)")
            end,
            nested_row = function()
                db:exec("SELECT 1", function() db:exec("SELECT 2", function() error(marker) end) end)
            end,
        }
        for name, run in pairs(contained) do
            local ok, err = pcall(run)
            assert(not ok and err == marker, name .. ": " .. tostring(err))
            usable(name)
        end
        for n in db:urows("SELECT count(*) FROM sqlite_master WHERE type = 'index'") do
            assert(n == 0)
        end

        -- An error caught inside the callback stays there.
        db:create_function("careful", 1, function(ctx, x)
            ctx:result(pcall(fail_at_two, x) and x or -x)
        end)
        local total = 0
        for v in db:urows("SELECT careful(x) FROM t") do total = total + v end
        assert(total == 1 - 2 + 3)
    )lua"},

    {"AnErrorThatEndsTheProgramLeavesSqliteFromEveryCallbackAndCommitsNothing", R"lua(
        local sqlite3 = require("lsqlite3")
        local ENDING = {}
        debug.getregistry()["lsqlite3 ending errors"] = ENDING
        local ending = setmetatable({}, ENDING)
        local function stop() error(ending) end
        local path = os.tmpname()
        local db = assert(sqlite3.open(path))
        db:exec("CREATE TABLE t (x)")
        db:create_function("stop", 0, stop)
        db:create_aggregate("stop_step", 1, stop, function(ctx) ctx:result(0) end)
        db:create_aggregate("stop_final", 1, function() end, stop)
        db:create_collation("stop_collation", stop)
        local function count()
            for n in db:urows("SELECT count(*) FROM t") do return n end
        end
        -- Each in autocommit mode: the INSERT it interrupts, or that it
        -- follows in one exec, must not stay.
        local cases = {
            ["function"] = function() db:exec("INSERT INTO t VALUES (stop())") end,
            aggregate_step = function() db:exec("INSERT INTO t SELECT stop_step(1)") end,
            aggregate_final = function() db:exec("INSERT INTO t SELECT stop_final(1)") end,
            statement_step = function() db:prepare("INSERT INTO t VALUES (stop())"):step() end,
            collation = function()
                db:exec("INSERT INTO t SELECT 'a' UNION SELECT 'b' ORDER BY 1 COLLATE stop_collation")
            end,
            update_hook = function()
                db:update_hook(stop)
                db:exec("INSERT INTO t VALUES (1)")
            end,
            commit_hook = function()
                db:commit_hook(stop)
                db:exec("INSERT INTO t VALUES (1)")
            end,
            rollback_hook = function()
                db:rollback_hook(stop)
                db:exec("BEGIN; INSERT INTO t VALUES (1); ROLLBACK")
            end,
            progress = function()
                db:progress_handler(1, stop)
                db:exec("INSERT INTO t VALUES (1)")
            end,
            trace = function()
                db:trace(stop)
                db:exec("INSERT INTO t VALUES (1)")
            end,
            exec_row = function()
                db:exec("INSERT INTO t VALUES (1); SELECT 1", stop)
            end,
        }
        for name, run in pairs(cases) do
            local ok, err = pcall(run)
            assert(not ok and err == ending, name .. ": " .. tostring(err))
            db:update_hook(nil)
            db:commit_hook(nil)
            db:rollback_hook(nil)
            db:progress_handler(0, nil)
            db:trace(nil)
            -- The statement a program leaves behind goes when it is collected.
            collectgarbage()
            local expected = name == "exec_row" and 1 or 0
            assert(count() == expected, name .. ": " .. count() .. " rows")
            db:exec("DELETE FROM t")
        end

        -- A transaction left open when the error ends the program is rolled
        -- back when the connection closes, and close answers as ever.
        db:exec("BEGIN; INSERT INTO t VALUES (1)")
        assert(not pcall(db.exec, db, "SELECT stop()"))
        assert(db:close() == sqlite3.OK)
        db = assert(sqlite3.open(path))
        for n in db:urows("SELECT count(*) FROM t") do assert(n == 0, n .. " rows") end
        db:close()
        os.remove(path)
    )lua"},

    {"IteratorsStreamTheirRows", R"lua(
        local sqlite3 = require("lsqlite3")
        local db = sqlite3.open_memory()
        -- The work SQLite does, in hundreds of its machine's steps.
        local work = 0
        db:progress_handler(100, function() work = work + 1 end)
        local queries = {
            endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c",
            million = [[WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c
                        WHERE x < 1000000) SELECT x, 'row ' || x AS label FROM c]],
        }
        local firsts = {
            urows = function(x) return x end,
            rows = function(row) return row[1] end,
            nrows = function(row) return row.x end,
        }
        for query, sql in pairs(queries) do
            for iterator, first in pairs(firsts) do
                local name = query .. " " .. iterator
                collectgarbage()
                local lua_before, sqlite_before = collectgarbage("count"), sqlite_memory_used()
                work = 0
                local taken = {}
                for row in db[iterator](db, sql) do
                    taken[#taken + 1] = first(row)
                    if #taken == 3 then break end
                end
                assert(table.concat(taken, " ") == "1 2 3", name)
                assert(work < 5, name .. ": " .. work)
                assert(collectgarbage("count") - lua_before < 16, name)
                assert(sqlite_memory_used() - sqlite_before < 64 * 1024, name)
                collectgarbage()
            end
        end
        -- A loop run to its end sees every row, and the work grows with them.
        work = 0
        local count = 0
        for x in db:urows("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000) SELECT x FROM c") do
            count = count + 1
            assert(x == count)
        end
        assert(count == 10000 and work > 100, work)
    )lua"},

    {"HooksAndHandlers", R"lua(
        local sqlite3 = require("lsqlite3")
        local db = sqlite3.open_memory()
        db:exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)")
        local log = {}
        local function note(...)
            local words = {}
            for i = 1, select("#", ...) do words[i] = tostring((select(i, ...))) end
            log[#log + 1] = table.concat(words, " ")
        end
        local function expect(name, lines)
            assert(table.concat(log, "\n") == table.concat(lines, "\n"),
                name .. ":\n" .. table.concat(log, "\n"))
            log = {}
        end
        assert(db:update_hook(note, "update") == nil)
        db:commit_hook(note, "commit")
        db:rollback_hook(note, "rollback")
        db:trace(note, "trace")

        db:exec("INSERT INTO t (v) VALUES ('a')")
        local insert = db:prepare("INSERT INTO t (v) VALUES (?)")
        insert:bind_values(5)
        insert:step()
        insert:finalize()
        expect("autocommit", {
            "trace INSERT INTO t (v) VALUES ('a')", "update 18 main t 1", "commit",
            "trace INSERT INTO t (v) VALUES (5)", "update 18 main t 2", "commit",
        })
        db:exec("BEGIN; UPDATE t SET v = 'b' WHERE id = 1; DELETE FROM t WHERE id = 2; ROLLBACK")
        expect("transaction", {
            "trace BEGIN;", "trace UPDATE t SET v = 'b' WHERE id = 1;", "update 23 main t 1",
            "trace DELETE FROM t WHERE id = 2;", "update 9 main t 2", "trace ROLLBACK", "rollback",
        })

        -- A true answer of the commit hook rolls the commit back.
        db:commit_hook(function(udata) note(udata); return true end, "refuse")
        assert(db:exec("INSERT INTO t (v) VALUES ('lost')") == sqlite3.CONSTRAINT)
        expect("refused commit", {
            "trace INSERT INTO t (v) VALUES ('lost')", "update 18 main t 3", "refuse", "rollback",
        })

        -- nil removes a hook.
        for _, hook in ipairs({"update_hook", "commit_hook", "rollback_hook", "trace"}) do
            db[hook](db, nil)
        end
        db:exec("INSERT INTO t (v) VALUES ('kept')")
        expect("removed", {})
        for n in db:urows("SELECT count(*) FROM t") do assert(n == 3) end

        -- A failed hook's error reaches the caller once SQLite is done; a
        -- failed commit is rolled back, the change a failed update hook was
        -- told of stands. A hook may not use its database.
        local marker = {}
        local failing = {
            {"update_hook", function() error(marker) end, 1},
            {"commit_hook", function() error(marker) end, 0},
            {"update_hook", function() db:exec("SELECT 1") end, 1, "sqlite database is running a hook"},
            {"commit_hook", function() for r in db:nrows("SELECT 1") do end end, 0,
             "sqlite database is running a hook"},
        }
        for i, case in ipairs(failing) do
            local rows
            for n in db:urows("SELECT count(*) FROM t") do rows = n end
            db[case[1]](db, case[2])
            local ok, err = pcall(db.exec, db, "INSERT INTO t (v) VALUES ('failed')")
            assert(not ok and (err == marker or err:find(case[4], 1, true)), i .. ": " .. tostring(err))
            db[case[1]](db, nil)
            for n in db:urows("SELECT count(*) FROM t") do assert(n == rows + case[3], i) end
        end
        db:exec("DELETE FROM t WHERE v = 'failed'")

        -- A progress handler's answer other than nil, false or 0 interrupts.
        local endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c"
        local calls = 0
        db:progress_handler(1000, function(udata)
            assert(udata == "u")
            calls = calls + 1
            if calls < 3 then return 0 end
            return calls >= 5
        end, "u")
        assert(db:exec(endless) == sqlite3.INTERRUPT and calls == 5)
        local ok, err = pcall(function() for x in db:urows(endless) do end end)
        assert(not ok and err:find("interrupted"), err)
        db:progress_handler(1, function() error(marker) end)
        ok, err = pcall(db.exec, db, "SELECT 1")
        assert(not ok and err == marker)
        db:progress_handler(0, nil)
        assert(db:exec("SELECT 1") == sqlite3.OK)

        -- The busy handler is told how often it was asked, and says whether
        -- to try again; busy_timeout takes its place.
        local path = os.tmpname()
        local holder, waiter = sqlite3.open(path), sqlite3.open(path)
        holder:exec("CREATE TABLE t (x); BEGIN EXCLUSIVE")
        local tries = {}
        waiter:busy_handler(function(udata, n)
            tries[#tries + 1] = udata .. n
            return n < 2
        end, "try")
        assert(waiter:exec("SELECT * FROM t") == sqlite3.BUSY)
        assert(table.concat(tries, " ") == "try0 try1 try2", table.concat(tries, " "))
        waiter:busy_timeout(0)
        assert(waiter:exec("SELECT * FROM t") == sqlite3.BUSY and #tries == 3)
        -- A sleep cut short ends busy_timeout's wait long before its ten
        -- minutes are up.
        waiter:busy_timeout(600000)
        cut_sleeps(true)
        local code = waiter:exec("SELECT * FROM t")
        cut_sleeps(false)
        assert(code == sqlite3.BUSY, code)
        waiter:busy_handler(function() holder:exec("COMMIT"); return true end)
        assert(waiter:exec("SELECT * FROM t") == sqlite3.OK)
        holder:close()
        waiter:close()
        assert(os.remove(path))
    )lua"},

    {"BackupsCopyEveryPage", R"lua(
        local sqlite3 = require("lsqlite3")
        local source = sqlite3.open_memory()
        source:exec([[CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB);
                      WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200)
                      INSERT INTO t (body) SELECT randomblob(300 + x) FROM c]])
        local function contents(db)
            local rows = {}
            for id, body in db:urows("SELECT id, hex(body) FROM t ORDER BY id") do
                rows[#rows + 1] = id .. ":" .. body
            end
            return table.concat(rows, "\n")
        end
        local expected = contents(source)

        -- Five pages a step: the counts say how far it got.
        local target = sqlite3.open_memory()
        local bu = assert(sqlite3.backup_init(target, "main", source, "main"))
        assert(bu:step(1) == sqlite3.OK)
        local pages = bu:pagecount()
        assert(pages > 20 and bu:remaining() == pages - 1, pages)
        local steps = 0
        repeat
            local rc = bu:step(5)
            steps = steps + 1
            assert(rc == sqlite3.OK or rc == sqlite3.DONE)
            assert(bu:remaining() == math.max(pages - 1 - 5 * steps, 0))
        until rc == sqlite3.DONE
        assert(steps == math.ceil((pages - 1) / 5))
        assert(bu:finish() == sqlite3.OK and bu:finish() == sqlite3.OK)
        assert(contents(target) == expected)
        local ok, err = pcall(bu.step, bu, 1)
        assert(not ok and err:find("attempt to use closed sqlite database backup", 1, true), err)

        -- All at once into a file, and back out of it into memory.
        local path = os.tmpname()
        local file = sqlite3.open(path)
        bu = sqlite3.backup_init(file, "main", target, "main")
        assert(bu:step(-1) == sqlite3.DONE and bu:finish() == sqlite3.OK)
        file:close()
        file = sqlite3.open(path, sqlite3.OPEN_READONLY)
        local again = sqlite3.open_memory()
        bu = sqlite3.backup_init(again, "main", file, "main")
        assert(bu:step(-1) == sqlite3.DONE and bu:finish() == sqlite3.OK)
        assert(contents(again) == expected)
        file:close()
        assert(os.remove(path))

        -- Refusals: no such database, a backup into itself.
        local none, code = sqlite3.backup_init(target, "nowhere", source, "main")
        assert(none == nil and code == sqlite3.ERROR)
        none, code = sqlite3.backup_init(source, "main", source, "main")
        assert(none == nil and code == sqlite3.ERROR)

        -- Closing either database finishes its backups; so does the collector.
        local half = sqlite3.backup_init(sqlite3.open_memory(), "main", source, "main")
        assert(half:step(1) == sqlite3.OK)
        source:close()
        ok, err = pcall(half.remaining, half)
        assert(not ok and err:find("closed sqlite database backup", 1, true), err)
        assert(half:finish() == sqlite3.OK)
        do sqlite3.backup_init(sqlite3.open_memory(), "main", again, "main"):step(1) end
        collectgarbage()
        collectgarbage()
        assert(again:exec("DROP TABLE t") == sqlite3.OK, again:errmsg())
    )lua"},

    {"EveryNameOfLsqlite3", R"lua(
        local sqlite3 = require("lsqlite3")
        local names = {
            module = {"lversion", "version", "complete", "temp_directory", "open", "open_memory",
                      "open_ptr", "backup_init", "__newindex"},
            database = {"isopen", "last_insert_rowid", "changes", "total_changes", "errcode",
                        "error_code", "errmsg", "error_message", "interrupt", "db_filename",
                        "create_function", "create_aggregate", "create_collation", "load_extension",
                        "trace", "progress_handler", "busy_timeout", "busy_handler", "update_hook",
                        "commit_hook", "rollback_hook", "prepare", "rows", "urows", "nrows", "exec",
                        "execute", "close", "close_vm", "get_ptr", "__tostring", "__gc"},
            statement = {"isopen", "step", "reset", "finalize", "columns", "bind", "bind_values",
                         "bind_names", "bind_blob", "bind_parameter_count", "bind_parameter_name",
                         "get_value", "get_values", "get_name", "get_names", "get_type", "get_types",
                         "get_uvalues", "get_unames", "get_utypes", "get_named_values",
                         "get_named_types", "rows", "urows", "nrows", "last_insert_rowid", "idata",
                         "inames", "itypes", "data", "type", "__tostring", "__gc"},
            context = {"user_data", "get_aggregate_data", "set_aggregate_data", "aggregate_count",
                       "result", "result_null", "result_number", "result_double", "result_int",
                       "result_text", "result_blob", "result_error", "__tostring"},
            backup = {"step", "remaining", "pagecount", "finish", "__gc"},
        }
        local constants = {
            "OK", "ERROR", "INTERNAL", "PERM", "ABORT", "BUSY", "LOCKED", "NOMEM", "READONLY",
            "INTERRUPT", "IOERR", "CORRUPT", "NOTFOUND", "FULL", "CANTOPEN", "PROTOCOL", "EMPTY",
            "SCHEMA", "TOOBIG", "CONSTRAINT", "MISMATCH", "MISUSE", "NOLFS", "FORMAT", "RANGE",
            "NOTADB", "ROW", "DONE",
            "INTEGER", "FLOAT", "TEXT", "BLOB", "NULL",
            "CREATE_INDEX", "CREATE_TABLE", "CREATE_TEMP_INDEX", "CREATE_TEMP_TABLE",
            "CREATE_TEMP_TRIGGER", "CREATE_TEMP_VIEW", "CREATE_TRIGGER", "CREATE_VIEW", "DELETE",
            "DROP_INDEX", "DROP_TABLE", "DROP_TEMP_INDEX", "DROP_TEMP_TABLE", "DROP_TEMP_TRIGGER",
            "DROP_TEMP_VIEW", "DROP_TRIGGER", "DROP_VIEW", "INSERT", "PRAGMA", "READ", "SELECT",
            "TRANSACTION", "UPDATE", "ATTACH", "DETACH", "ALTER_TABLE", "REINDEX", "ANALYZE",
            "CREATE_VTABLE", "DROP_VTABLE", "FUNCTION", "SAVEPOINT",
            "OPEN_READONLY", "OPEN_READWRITE", "OPEN_CREATE", "OPEN_URI", "OPEN_MEMORY",
            "OPEN_NOMUTEX", "OPEN_FULLMUTEX", "OPEN_SHAREDCACHE", "OPEN_PRIVATECACHE",
        }
        local db = sqlite3.open_memory()
        local context
        db:create_function("keep", 0, function(ctx) context = ctx end)
        db:exec("SELECT keep()")
        local objects = {
            module = sqlite3, database = db, statement = db:prepare("SELECT 1"), context = context,
            backup = sqlite3.backup_init(sqlite3.open_memory(), "main", db, "main"),
        }
        for kind, list in pairs(names) do
            for _, name in ipairs(list) do
                assert(type(objects[kind][name]) == "function", kind .. "." .. name)
            end
        end
        for _, name in ipairs(constants) do
            assert(type(sqlite3[name]) == "number", name)
        end

        -- The odd ones out: a database's file name, and extensions.
        assert(db:db_filename("main") == "" and db:db_filename("nowhere") == nil)
        local path = os.tmpname()
        local file = sqlite3.open(path)
        assert(file:db_filename("main") == path)
        file:close()
        os.remove(path)
        assert(db:load_extension() == true)
        local loaded, message = db:load_extension("anything")
        assert(loaded == false and message == "extension loading is not built in")
        assert(db:execute("CREATE TABLE t (x)") == sqlite3.OK)
    )lua"},

    {"HookedCoroutineCallbacksFailCleanly", R"lua(
        local sqlite3 = require("lsqlite3")
        local db = sqlite3.open_memory()
        db:exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)")
        local function spin() local s = 0; for i = 1, 20000 do s = s + i end; return s end
        db:create_function("slow", 1, function(ctx, x) spin(); ctx:result(x) end)
        db:create_aggregate("slow_sum", 1, function(ctx, x) spin() end, function(ctx) ctx:result(0) end)
        db:create_collation("slow_order", function(a, b) spin(); return 0 end)

        local runs = {
            exec_row = function() db:exec("SELECT x FROM t", function() spin() end) end,
            user_function = function() for r in db:nrows("SELECT slow(x) FROM t") do end end,
            aggregate = function() for r in db:nrows("SELECT slow_sum(x) FROM t") do end end,
            collation = function()
                db:prepare("SELECT x FROM t ORDER BY CAST(x AS TEXT) COLLATE slow_order"):step()
            end,
        }
        for name, run in pairs(runs) do
            local task = coroutine.create(function() run(); return "finished" end)
            set_yield_hook(task, 1000)
            local ok, err
            repeat ok, err = coroutine.resume(task) until coroutine.status(task) == "dead"
            assert(not ok and tostring(err):find("attempt to yield across a C-call boundary", 1, true),
                name .. ": " .. tostring(err))
            assert(db:exec("INSERT INTO t VALUES (9); DELETE FROM t WHERE x = 9") == sqlite3.OK,
                name .. ": " .. db:errmsg())
        end

        -- Between rows the task is ordinary Lua and is preempted as usual.
        local task = coroutine.create(function()
            local sum = 0
            for x in db:urows("SELECT x FROM t") do spin(); sum = sum + x end
            return sum
        end)
        set_yield_hook(task, 1000)
        local resumes, ok, result = 0
        repeat resumes = resumes + 1; ok, result = coroutine.resume(task)
        until coroutine.status(task) == "dead"
        assert(ok and result == 6 and resumes > 3, tostring(result))
    )lua"},

    {"ClosingCollectingAndAbandoning", R"lua(
        local sqlite3 = require("lsqlite3")
        local db = sqlite3.open_memory()
        assert(tostring(db):match("^sqlite database %(.+%)$") and not tostring(db):find("closed"))
        db:exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)")
        local st = db:prepare("SELECT x FROM t")
        assert(tostring(st):match("^sqlite virtual machine %(.+%)$"))

        -- A loop of the database's iterators run to its end holds nothing;
        -- one left early holds its statement until the collector finalizes it.
        for x in db:urows("SELECT x FROM t") do end
        assert(db:exec("CREATE TABLE d (y); DROP TABLE d") == sqlite3.OK, db:errmsg())
        assert(db:exec("CREATE TABLE d (y)") == sqlite3.OK)
        for x in db:urows("SELECT x FROM t") do break end
        for r in db:nrows("SELECT x FROM t") do break end
        for r in db:rows("SELECT x FROM t") do break end
        assert(db:exec("DROP TABLE d") == sqlite3.LOCKED)
        collectgarbage()
        assert(db:exec("DROP TABLE d") == sqlite3.OK, db:errmsg())
        assert(st:step() == sqlite3.ROW)
        assert(db:exec("DROP TABLE t") == sqlite3.LOCKED)
        assert(st:reset() == sqlite3.OK)

        -- The running call is protected from its own callbacks.
        local ok, err = pcall(db.exec, db, "SELECT 1", function() db:close() end)
        assert(not ok and err:find("sqlite database is running a statement"), err)
        local inner
        db:create_function("restep", 0, function(ctx) inner:step() end)
        inner = db:prepare("SELECT restep()")
        assert(inner:step() == sqlite3.ERROR)
        assert(db:errmsg():find("sqlite virtual machine is running"), db:errmsg())
        assert(db:isopen() and inner:isopen() and st:step() == sqlite3.ROW)

        -- close_vm finalizes statements; with temponly only the iterators'.
        local half = db:prepare("SELECT x FROM t")
        half:step()
        db:close_vm(true)
        assert(half:isopen() and half:step() == sqlite3.ROW)
        db:close_vm()
        assert(not half:isopen() and not st:isopen() and db:isopen())
        st = db:prepare("SELECT x FROM t")
        assert(st:step() == sqlite3.ROW)

        -- close finalizes what is left and lets the callbacks go; then every
        -- use is an error.
        local callbacks = setmetatable({}, {__mode = "v"})
        do
            local function unused(ctx) end
            callbacks[1] = unused
            db:create_function("unused", 0, unused)
        end
        assert(db:close() == sqlite3.OK and not db:isopen() and db:close() == sqlite3.OK)
        collectgarbage()
        assert(callbacks[1] == nil)
        assert(tostring(db) == "sqlite database (closed)")
        assert(not st:isopen() and tostring(st) == "sqlite virtual machine (closed)")
        assert(st:finalize() == sqlite3.OK)
        local uses = {
            {function() db:exec("SELECT 1") end, "closed sqlite database"},
            {function() db:nrows("SELECT 1") end, "closed sqlite database"},
            {function() db:prepare("SELECT 1") end, "closed sqlite database"},
            {function() db:errmsg() end, "closed sqlite database"},
            {function() db:create_collation("c", print) end, "closed sqlite database"},
            {function() st:step() end, "closed sqlite virtual machine"},
            {function() st:get_value(0) end, "closed sqlite virtual machine"},
        }
        for i, use in ipairs(uses) do
            local ok, err = pcall(use[1])
            assert(not ok and err:find("attempt to use " .. use[2], 1, true), i .. ": " .. tostring(err))
        end

        -- A forgotten statement is finalized by the collector.
        local kept = sqlite3.open_memory()
        kept:exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)")
        do local forgotten = kept:prepare("SELECT x FROM t"); forgotten:step() end
        collectgarbage()
        assert(kept:exec("DROP TABLE t") == sqlite3.OK, kept:errmsg())

        -- An unreachable database is closed, callbacks and statements with it,
        -- even when its callback refers back to it.
        collectgarbage()
        local before = sqlite_memory_used()
        local weak = setmetatable({}, {__mode = "v"})
        do
            local lost = sqlite3.open_memory()
            lost:exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)")
            lost:create_function("self", 0, function(ctx) ctx:result(tostring(lost)) end)
            lost:create_aggregate("agg", 1, function(ctx) end, function(ctx) ctx:result(lost:changes()) end)
            local running = lost:prepare("SELECT self(), agg(x) FROM t GROUP BY x")
            running:step()
            weak[1], weak[2] = lost, running
        end
        assert(sqlite_memory_used() > before)
        collectgarbage()
        collectgarbage()
        assert(weak[1] == nil and weak[2] == nil)
        assert(sqlite_memory_used() == before, sqlite_memory_used() - before)
    )lua"},
};

// Runs every entry of lua_cases as a test of its own. A failure is thus reported under the name of
// its case, the other cases still run, and one can be selected alone with a filter.
class Lsqlite3 : public ::testing::TestWithParam<LuaCase> {
protected:
    // Run once before the first case of the suite and not before each one, because SQLite accepts
    // a heap only until it is initialised. All cases then allocate from that one heap, which is
    // why each has to hand back what it took.
    static void SetUpTestSuite() { give_sqlite_its_heap(); }
};

// The whole life of a state in one test: it is built with the C heap open, runs its chunk with the
// C heap refused, and is closed with it refused again. The memory check comes last because
// databases that are still open, or waiting for the collector, count as used.
TEST_P(Lsqlite3, LuaCase)
{
    // A state for each case keeps globals, collector pressure and leftover objects of one chunk
    // out of the next. The memory figures taken in IteratorsStreamTheirRows, for example, would
    // mean little in a state filled by earlier cases.
    lua_State *L = new_state();
    // An expectation and not an assertion: after a failed chunk the test must go on to close the
    // state. Returning here would leave its databases open, and every later case would then find
    // SQLite's memory above zero and fail for no reason of its own.
    EXPECT_EQ(run(L, GetParam().source), "");
    // A chunk may end with databases open, loops left early or statements half run; that is
    // allowed, and the finalizers have to deal with it here. What they miss shows up as a count
    // above zero in the check that follows, which names the case that leaked.
    close_state(L);
    // Closing the state closed every database: SQLite holds nothing more.
    EXPECT_EQ(sqlite3_memory_used(), 0);
}

// ValuesIn copies the table, one test for each entry in the order written. The first argument is
// the prefix of the suite, so a full name reads
// Cases/Lsqlite3.LuaCase/RoundTripThroughEveryIterator.
INSTANTIATE_TEST_SUITE_P(Cases, Lsqlite3, ::testing::ValuesIn(lua_cases),
                         [](const ::testing::TestParamInfo<LuaCase> &info) {
                             // Without a name generator the last part would be the entry's index,
                             // and inserting a case in the middle of the table would shift the
                             // names of all those after it.
                             return std::string(info.param.name);
                         });

// For tests that need more than one chunk in one fresh state: they look at the registry from C or
// work with two states at once. They build and close their states themselves.
class Lsqlite3State : public ::testing::Test {
protected:
    // Repeated here because this suite may run without the other, or before it. When the heap has
    // already been given, the call does nothing.
    static void SetUpTestSuite() { give_sqlite_its_heap(); }
};

// The kernel hands out registry references as file descriptors: with Lua's
// main thread at key 1 and the globals at key 2, the binding's one
// reference is 3 and the first descriptor 4.
TEST_F(Lsqlite3State, OpenerTakesExactlyOneRegistryReference)
{
    // Built by hand and not with new_state, since the registry has to be measured between opening
    // the standard libraries and opening the binding.
    lua_State *L = lua_newstate(lua_heap, nullptr);
    luaL_openlibs(L);
    // The starting point the rest of the test depends on. The standard libraries keep their
    // registry entries under string keys, which do not count towards the raw length, so only keys
    // 1 and 2 are in the sequence. Were this any other number, the 3 and 4 below would mean
    // nothing, hence an assertion that ends the test.
    ASSERT_EQ(lua_rawlen(L, LUA_REGISTRYINDEX), 2u);
    luaL_requiref(L, "lsqlite3", luaopen_lsqlite3, 0);
    lua_pop(L, 1);
    // luaL_ref hands out the next key after the raw length when no released key is waiting, so one
    // reference taken by the opener makes the length 3. An opener that took two would give 4, and
    // every descriptor after it would be one higher than programs expect.
    EXPECT_EQ(lua_rawlen(L, LUA_REGISTRYINDEX), 3u);
    // A full collection before looking at the entry, so that the check covers what is still
    // referenced afterwards and not something that merely had not been collected yet.
    lua_gc(L, LUA_GCCOLLECT, 0);
    // Read without metamethods, straight from the key. A key given back with luaL_unref would hold
    // a number, the link of Lua's list of free references, so finding a table also shows that the
    // key is still in use.
    lua_rawgeti(L, LUA_REGISTRYINDEX, 3);
    EXPECT_EQ(lua_type(L, -1), LUA_TTABLE);
    // Brings the stack back to empty before the chunk runs. The table stays alive through the
    // registry, not through this copy.
    lua_pop(L, 1);
    // Opening databases and running SQL takes no further reference.
    EXPECT_EQ(run(L, R"lua(
        local db = require("lsqlite3").open_memory()
        db:exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)")
        for r in db:nrows("SELECT x FROM t") do end
    )lua"), "");
    // The value stands for what the kernel would register for a file. It must not be nil: luaL_ref
    // answers nil with the constant LUA_REFNIL and uses up no key, so the number would prove
    // nothing.
    lua_pushboolean(L, 1);
    // If the database, the exec or the loop above still held a reference of its own, key 4 would
    // be taken and this would return 5. luaL_ref also pops the boolean, so the stack is empty
    // again.
    EXPECT_EQ(luaL_ref(L, LUA_REGISTRYINDEX), 4);
    // Closes the database that the chunk opened as well. This is a plain lua_close, with the C
    // heap open, as the test is about registry keys and not about memory.
    lua_close(L);
}

// No state of the binding lives outside the Lua state: two states use it
// side by side, and closing one leaves the other working.
TEST_F(Lsqlite3State, TwoStatesUseTheBindingSideBySide)
{
    // Both states are alive at the same time and use the same SQLite heap. Anything the binding
    // kept in a C static, such as a pointer to the current state, would be overwritten by the
    // second one.
    lua_State *states[] = {new_state(), new_state()};
    // The two chunks differ only in the answer. The SQL function has the same name in both, so a
    // call that reached the other state's function would return the wrong word instead of failing.
    // db is a global on purpose: it has to survive from this chunk to the ones that ask.
    const char *setup[] = {
        R"lua(db = require("lsqlite3").open_memory()
              db:create_function("who", 0, function(ctx) ctx:result("first") end))lua",
        R"lua(db = require("lsqlite3").open_memory()
              db:create_function("who", 0, function(ctx) ctx:result("second") end))lua",
    };
    // Both databases and both functions are in place before the first question, so that the state
    // set up last cannot have disturbed the first without being noticed. A failed setup ends the
    // test, as the questions would only repeat the failure.
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(run(states[i], setup[i]), "");
    // Returns from inside the loop, so the iterator is left after its first row and its statement
    // remains with the collector or with the closing of the state. The chunk is compiled anew at
    // each run and finds db among the globals of the state it runs in.
    const char *ask = R"lua(for who in db:urows("SELECT who()") do return who end)lua";
    // The order of the questions is first, second, first, second. One round would show only that
    // each state answers after the setup; the second round asks the first state again after the
    // other has run a callback in between.
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 2; i++) {
            // The 1 asks run to leave one result on the stack, the word that the SQL function
            // produced. Should the run fail, nothing would be there to compare, so the assertion
            // ends the test.
            ASSERT_EQ(run(states[i], ask, 1), "");
            // Compares the characters and not the pointers. The pointer from lua_tostring is good
            // only while the value is on the stack, which is why the pop comes after this line.
            EXPECT_STREQ(lua_tostring(states[i], -1), i == 0 ? "first" : "second");
            // Without the pop each round would leave a value behind, and the stack would no longer
            // be the same at the start of each question.
            lua_pop(states[i], 1);
        }
    }
    // Closes the first state's database and lets its callbacks go while the second still has its
    // own open. The state that was made first goes first, so anything that only the first opening
    // had set up for both would be gone for the question below.
    close_state(states[0]);
    // Asks a live connection to call its Lua function after the other state's memory has been
    // freed. A leftover pointer into the closed state would be used here, if there were one.
    ASSERT_EQ(run(states[1], ask, 1), "");
    EXPECT_STREQ(lua_tostring(states[1], -1), "second");
    // The answer is still on the stack; closing the state discards it, so no pop is needed. With
    // this, neither state holds any of SQLite's memory, which the cases of the other suite count
    // on if they run afterwards.
    close_state(states[1]);
}

}  // namespace
