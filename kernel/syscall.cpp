// The system-call bridge. Clocks and calls that need no work are answered
// here; read, write, open and lseek become calls of the main chunk's Lua
// functions of those names, always on main_state, whichever coroutine made
// the call. A descriptor is the registry reference of the record that the
// Lua open returned.
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>

#include "convert.h"
#include "machine.h"
#include "main.h"
#include "syscall_dispatch.h"

// musl reads -4095..-1 as a negated error number. The bridge's only error
// is -1, "Operation not permitted": not ENOSYS, so musl takes none of its
// fallbacks for older kernels.
constexpr long SYSCALL_REFUSED = -1;
constexpr long SYSCALL_ERROR_LOWEST = -4095;

constexpr int32_t STDIN_DESCRIPTOR = 0;
constexpr int32_t STDOUT_DESCRIPTOR = 1;
constexpr int32_t STDERR_DESCRIPTOR = 2;

// What a clock call stores: seconds and a fraction, both 0.
constexpr size_t TIME_STRUCT_SIZE = 16;

// The protected call below needs two slots on main_state (the body and its
// request); the body gets Lua's usual guarantee for a C function.
constexpr int BRIDGE_STACK_SLOTS = 2;

struct io_vector {
    uint64_t base;
    uint64_t length;
};

// One call of a Lua function: the system call's arguments in, its result out.
struct bridge_call {
    long a1;
    long a2;
    long a3;
    long result;
};

// Descriptors 0 to 2 are never handed out (the registry's first keys are
// Lua's own), so for them the registry holds Lua's bookkeeping, not a
// descriptor record.
static bool is_standard_stream(int32_t fd)
{
    return fd >= STDIN_DESCRIPTOR && fd <= STDERR_DESCRIPTOR;
}

static bridge_call *request_arg(lua_State *L)
{
    return (bridge_call *)lua_touserdata(L, 1);
}

static void push_descriptor(lua_State *L, long fd)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, (int32_t)fd);
}

// Runs body under protection. An error raised in the Lua function has no
// result to give, and unwinding from here would pass through musl's and
// SQLite's frames, which expect a return, and end the main chunk's run. It
// becomes a refusal instead, with main_state's stack as it was found.
static long call_lua(lua_CFunction body, bridge_call *request)
{
    lua_State *L = main_state;
    if (L == nullptr || !lua_checkstack(L, BRIDGE_STACK_SLOTS))
        return SYSCALL_REFUSED;
    int top = lua_gettop(L);
    lua_pushcfunction(L, body);
    lua_pushlightuserdata(L, request);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        lua_settop(L, top);
        return SYSCALL_REFUSED;
    }
    return request->result;
}

// read(fd, count): its result as text, a number in Lua's "%.14g" form.
// Bytes beyond count are dropped; the file's position has moved past them.
static int call_read(lua_State *L)
{
    bridge_call *request = request_arg(L);
    uint64_t count = (uint64_t)request->a3;
    lua_getglobal(L, "read");
    push_descriptor(L, request->a1);
    lua_pushnumber(L, (lua_Number)count);
    lua_call(L, 2, 1);
    size_t length = 0;
    const char *bytes = lua_tolstring(L, -1, &length);
    if (bytes == nullptr)
        length = 0;
    if (length > count)
        length = count;
    if (length > 0)
        memcpy((void *)request->a2, bytes, length);
    request->result = (long)length;
    return 0;
}

// write(fd, data): standard error shares the console with standard output,
// so that io.stderr and Lua's error output show.
static int call_write(lua_State *L)
{
    bridge_call *request = request_arg(L);
    int32_t fd = (int32_t)request->a1;
    lua_getglobal(L, "write");
    if (fd == STDOUT_DESCRIPTOR || fd == STDERR_DESCRIPTOR)
        lua_pushnumber(L, STDOUT_DESCRIPTOR);
    else
        push_descriptor(L, request->a1);
    lua_pushlstring(L, (const char *)request->a2, (size_t)request->a3);
    lua_call(L, 2, 1);
    request->result = number_to_int32(lua_tonumber(L, -1));
    return 0;
}

// open(path, flags, mode): a record becomes a descriptor, nil or -1 a refusal.
static int call_open(lua_State *L)
{
    bridge_call *request = request_arg(L);
    lua_getglobal(L, "open");
    if (request->a1 != 0)
        lua_pushstring(L, (const char *)request->a1);
    else
        lua_pushnil(L);
    lua_pushnumber(L, (int32_t)request->a2);
    lua_pushnumber(L, (int32_t)request->a3);
    lua_call(L, 3, 1);
    if (lua_isnil(L, -1) || (lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) == -1)) {
        request->result = SYSCALL_REFUSED;
        return 0;
    }
    request->result = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

// lseek(fd, offset, whence): the Lua function's own convention decides the
// value.
static int call_lseek(lua_State *L)
{
    bridge_call *request = request_arg(L);
    lua_getglobal(L, "lseek");
    push_descriptor(L, request->a1);
    lua_pushnumber(L, (lua_Number)request->a2);
    lua_pushnumber(L, (int32_t)request->a3);
    lua_call(L, 3, 1);
    request->result = number_to_int32(lua_tonumber(L, -1));
    return 0;
}

// Nothing stands behind reading a standard stream.
static long sys_read(long fd, long buffer, long count)
{
    if (is_standard_stream((int32_t)fd))
        return SYSCALL_REFUSED;
    bridge_call request = {fd, buffer, count, 0};
    return call_lua(call_read, &request);
}

static long sys_write(long fd, long buffer, long count)
{
    if ((int32_t)fd == STDIN_DESCRIPTOR)
        return SYSCALL_REFUSED;
    // Output before the state exists is dropped. Counting it as written
    // keeps musl from sending it again for ever.
    if (main_state == nullptr)
        return count;
    bridge_call request = {fd, buffer, count, 0};
    return call_lua(call_write, &request);
}

static long sys_open(long path, long flags, long mode)
{
    bridge_call request = {path, flags, mode, 0};
    return call_lua(call_open, &request);
}

static long sys_close(long, long, long)
{
    return 0;
}

// The standard streams cannot seek.
static long sys_lseek(long fd, long offset, long whence)
{
    if (is_standard_stream((int32_t)fd))
        return SYSCALL_REFUSED;
    bridge_call request = {fd, offset, whence, 0};
    return call_lua(call_lseek, &request);
}

// Each element is one write, made as musl's write would make it: system
// call 1, any error read as -1. Calling the dispatcher directly does the
// same without going through a C library's write, which the host build of
// these sources must not reach.
static long sys_writev(long fd, long vector, long count)
{
    const io_vector *elements = (const io_vector *)vector;
    long sum = 0;
    for (int32_t i = 0; i < (int32_t)count; i++) {
        long written = syscall_dispatch(SYS_write, fd, (long)elements[i].base,
                                        (long)elements[i].length, 0, 0, 0);
        sum += written >= SYSCALL_ERROR_LOWEST && written < 0 ? SYSCALL_REFUSED : written;
    }
    return sum;
}

static long sys_success(long, long, long)
{
    return 0;
}

// Every clock reads 0.
static long sys_gettimeofday(long time, long, long)
{
    if (time != 0)
        memset((void *)time, 0, TIME_STRUCT_SIZE);
    return 0;
}

static long sys_clock_gettime(long, long time, long)
{
    if (time != 0)
        memset((void *)time, 0, TIME_STRUCT_SIZE);
    return 0;
}

// No call that is served needs more than three arguments.
using syscall_handler = long (*)(long a1, long a2, long a3);

constexpr long SYSCALL_TABLE_SIZE = SYS_clock_gettime + 1;

struct syscall_table {
    syscall_handler handlers[SYSCALL_TABLE_SIZE];
};

static constexpr syscall_table make_syscall_table(void)
{
    syscall_table table = {};
    table.handlers[SYS_read] = sys_read;
    table.handlers[SYS_write] = sys_write;
    table.handlers[SYS_open] = sys_open;
    table.handlers[SYS_close] = sys_close;
    table.handlers[SYS_lseek] = sys_lseek;
    table.handlers[SYS_brk] = sys_success;   // musl's allocator gets no memory
    table.handlers[SYS_ioctl] = sys_success; // every descriptor is a terminal
    table.handlers[SYS_writev] = sys_writev;
    table.handlers[SYS_getpid] = sys_success;
    table.handlers[SYS_fcntl] = sys_success;
    table.handlers[SYS_fsync] = sys_success;
    table.handlers[SYS_chown] = sys_success;
    table.handlers[SYS_gettimeofday] = sys_gettimeofday;
    table.handlers[SYS_clock_gettime] = sys_clock_gettime;
    return table;
}

static constexpr syscall_table syscalls = make_syscall_table();

// Never inlined nor specialised into its callers, writev's included: every
// system call passes through this one entry, where a debugger's breakpoint
// sees it.
extern "C" __attribute__((noipa)) long syscall_dispatch(long number, long a1, long a2, long a3,
                                                         long, long, long)
{
    syscall_handler handler = nullptr;
    if (number >= 0 && number < SYSCALL_TABLE_SIZE)
        handler = syscalls.handlers[number];
    if (handler == nullptr) {
        debug_break();
        return SYSCALL_REFUSED;
    }
    return handler(a1, a2, a3);
}

extern "C" long syscall_dispatch_cp(long number, long a1, long a2, long a3, long a4, long a5,
                                    long a6)
{
    return syscall_dispatch(number, a1, a2, a3, a4, a5, a6);
}
