// The system-call bridge. Clocks, identities and calls that need no work are
// answered here; the file calls become calls of the Lua functions that the
// main chunk handed over (set_file_calls), always on main_state, whichever
// coroutine made the call. A descriptor is the registry reference of the
// record that the Lua open returned. Lua answers failures with a negative
// error number, which goes back to musl as it is, so that errno and Lua's
// messages name the real cause.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>

#include "clock.h"
#include "convert.h"
#include "machine.h"
#include "main.h"
#include "syscall_dispatch.h"

// musl reads -4095..-1 as a negated error number. The bridge's own refusal
// is -1, "Operation not permitted": not ENOSYS, so musl takes none of its
// fallbacks for older kernels.
constexpr long SYSCALL_REFUSED = -1;
constexpr long SYSCALL_ERROR_LOWEST = -4095;

constexpr int32_t STDIN_DESCRIPTOR = 0;
constexpr int32_t STDOUT_DESCRIPTOR = 1;
constexpr int32_t STDERR_DESCRIPTOR = 2;

constexpr long NANOSECONDS_PER_MICROSECOND = 1000;

// The protected call below needs two slots on main_state (the body and its
// request); the body gets Lua's usual guarantee for a C function.
constexpr int BRIDGE_STACK_SLOTS = 2;

// What stat reports besides the Lua answer. Every file is on one device
// and has one name; st_blocks counts 512-byte units whatever st_blksize is.
constexpr dev_t FILE_SYSTEM_DEVICE = 1;
constexpr blksize_t PREFERRED_IO_SIZE = 4096;
constexpr off_t STAT_BLOCK_UNIT = 512;
constexpr mode_t FILE_MODE = S_IFREG | S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
constexpr mode_t DEVICE_MODE = S_IFCHR | S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t DIRECTORY_MODE = S_IFDIR | S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

// The kinds the Lua stat and readdir may answer, with the mode each is
// described by; a directory entry's type follows from the mode.
constexpr struct {
    const char *name;
    mode_t mode;
} FILE_KINDS[] = {
    {"file", FILE_MODE},
    {"device", DEVICE_MODE},
    {"directory", DIRECTORY_MODE},
};

// The Lua stat's results, and where each stands on the stack after the call.
constexpr int STAT_RESULTS = 4;
constexpr int STAT_SIZE = -4;
constexpr int STAT_INODE = -3;
constexpr int STAT_KIND = -2;
constexpr int STAT_MTIME = -1;

// getdents64's record, as musl's readdir reads it: the name follows the
// fixed part, ends in a zero, and the record is padded to 8 bytes.
struct directory_record {
    uint64_t inode;
    int64_t next_position;
    uint16_t length;
    uint8_t type;
    char name[1];
};
constexpr size_t DIRECTORY_RECORD_ALIGNMENT = 8;

// A Lua readdir entry: its name, inode number and kind at these indices.
constexpr int ENTRY_NAME = 1;
constexpr int ENTRY_INODE = 2;
constexpr int ENTRY_KIND = 3;

// A Lua number holds every integer up to 2^53 exactly: an offset beyond
// would reach the file system rounded.
constexpr long LARGEST_EXACT_OFFSET = 1L << 53;

// The Lua functions the bridge calls, under these names in the table that
// the main chunk hands over, and in this order in the kernel's copy.
enum file_call {
    CALL_OPEN,
    CALL_READ,
    CALL_WRITE,
    CALL_LSEEK,
    CALL_CLOSE,
    CALL_STAT,
    CALL_UNLINK,
    CALL_RENAME,
    CALL_FTRUNCATE,
    CALL_FSYNC,
    CALL_MKDIR,
    CALL_RMDIR,
    CALL_CHDIR,
    CALL_GETCWD,
    CALL_READDIR,
    CALL_UTIME,
    FILE_CALL_COUNT,
};

constexpr const char *FILE_CALL_NAMES[FILE_CALL_COUNT] = {
    "open",  "read",  "write", "lseek",  "close",   "stat",  "unlink", "rename",
    "ftruncate", "fsync", "mkdir", "rmdir", "chdir", "getcwd", "readdir", "utime",
};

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
    // Last, so that a call of three arguments need not name it.
    long a4 = 0;
};

// What utimensat asks for the modification time.
enum class time_wanted { now, given, kept };

// The registry's integer keys are shared with Lua and the SQLite binding,
// so a number alone does not say it is a descriptor. This table, under the
// address of this variable, holds the descriptors handed out and still open.
static char open_descriptors_key;

// The kernel's copy of the file calls, under the address of this variable:
// nothing a program does to the globals, or to the table it came from,
// changes what the bridge calls.
static char file_calls_key;

int set_file_calls(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_createtable(L, FILE_CALL_COUNT, 0);
    for (int call = 0; call < FILE_CALL_COUNT; call++) {
        lua_getfield(L, 1, FILE_CALL_NAMES[call]);
        if (!lua_isfunction(L, -1))
            return luaL_error(L, "set_file_calls: no function %s", FILE_CALL_NAMES[call]);
        lua_rawseti(L, -2, call + 1);
    }
    lua_rawsetp(L, LUA_REGISTRYINDEX, &file_calls_key);
    return 0;
}

// Before the main chunk hands the calls over there are none: nil is
// pushed, and calling it is an error, which the protected call refuses.
static void push_file_call(lua_State *L, file_call call)
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, &file_calls_key);
    if (lua_istable(L, -1))
        lua_rawgeti(L, -1, call + 1);
    else
        lua_pushnil(L);
    lua_remove(L, -2);
}

static bool is_standard_stream(int32_t fd)
{
    return fd >= STDIN_DESCRIPTOR && fd <= STDERR_DESCRIPTOR;
}

static bridge_call *request_arg(lua_State *L)
{
    return (bridge_call *)lua_touserdata(L, 1);
}

// Made on first use: a state that never opens a file never needs it.
static void push_open_descriptors(lua_State *L)
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, &open_descriptors_key);
    if (!lua_isnil(L, -1))
        return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &open_descriptors_key);
}

// Whether a1 is a descriptor still open. Anything else is answered EBADF
// before any Lua runs: the registry entry under it, if there is one,
// belongs to someone else.
static bool is_open(lua_State *L, bridge_call *request)
{
    push_open_descriptors(L);
    lua_rawgeti(L, -1, (int32_t)request->a1);
    bool open = !lua_isnil(L, -1);
    lua_pop(L, 2);
    if (!open)
        request->result = -EBADF;
    return open;
}

// Pushes the Lua function and the record behind the descriptor a1, if it
// is open.
static bool push_descriptor_call(lua_State *L, bridge_call *request, file_call call)
{
    if (!is_open(L, request))
        return false;
    push_file_call(L, call);
    lua_rawgeti(L, LUA_REGISTRYINDEX, (int32_t)request->a1);
    return true;
}

static void push_path(lua_State *L, long path)
{
    if (path != 0)
        lua_pushstring(L, (const char *)path);
    else
        lua_pushnil(L);
}

// A Lua result below zero is a failure. Any value that musl would not read
// as an error number would pass for a count or an offset, so it becomes the
// refusal.
static long failure(lua_Number x)
{
    return x >= SYSCALL_ERROR_LOWEST && x <= -1 ? (long)x : SYSCALL_REFUSED;
}

static bool is_failure(lua_State *L, int index)
{
    return lua_type(L, index) == LUA_TNUMBER && lua_tonumber(L, index) < 0;
}

// The result of a function that answers with a number: 0, a count or an
// offset, or a failure.
static long number_result(int64_t value)
{
    return value < 0 ? failure((lua_Number)value) : value;
}

// Makes a call whose function and arguments are pushed, answered with
// 0, a count or an offset.
static int finish_number_call(lua_State *L, bridge_call *request, int arguments)
{
    lua_call(L, arguments, 1);
    request->result = number_result(number_to_int64(lua_tonumber(L, -1)));
    return 0;
}

// Runs body under protection, with no hook on main_state: a program's
// debug hook there must not run inside the file calls, nor a slice end
// try to yield out of them. An error raised in the Lua function has no
// result to give, and unwinding from here would pass through musl's and
// SQLite's frames, which expect a return, and end the main chunk's run. It
// becomes a failure instead, with main_state's stack as it was found:
// ENOMEM when memory ran out, so that the caller can tell a full heap from
// a refusal, and the refusal for any other error.
static long call_lua(lua_CFunction body, bridge_call *request)
{
    lua_State *L = main_state;
    if (L == nullptr || !lua_checkstack(L, BRIDGE_STACK_SLOTS))
        return SYSCALL_REFUSED;
    int top = lua_gettop(L);
    lua_Hook hook = lua_gethook(L);
    int hook_mask = lua_gethookmask(L), hook_count = lua_gethookcount(L);
    lua_sethook(L, nullptr, 0, 0);
    lua_pushcfunction(L, body);
    lua_pushlightuserdata(L, request);
    int status = lua_pcall(L, 1, 0, 0);
    lua_sethook(L, hook, hook_mask, hook_count);
    if (status != LUA_OK) {
        lua_settop(L, top);
        return status == LUA_ERRMEM ? -ENOMEM : SYSCALL_REFUSED;
    }
    return request->result;
}

// read(fd, count): its result as text, a number in Lua's "%.14g" form.
// Bytes beyond count are dropped; the file's position has moved past them.
static int call_read(lua_State *L)
{
    bridge_call *request = request_arg(L);
    if (!push_descriptor_call(L, request, CALL_READ))
        return 0;
    uint64_t count = (uint64_t)request->a3;
    lua_pushnumber(L, (lua_Number)count);
    lua_call(L, 2, 1);
    if (is_failure(L, -1)) {
        request->result = failure(lua_tonumber(L, -1));
        return 0;
    }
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

// write(fd, data): standard output and standard error keep their numbers,
// so that the console can tell them apart for a tool.
static int call_write(lua_State *L)
{
    bridge_call *request = request_arg(L);
    int32_t fd = (int32_t)request->a1;
    if (fd == STDOUT_DESCRIPTOR || fd == STDERR_DESCRIPTOR) {
        push_file_call(L, CALL_WRITE);
        lua_pushnumber(L, fd);
    } else if (!push_descriptor_call(L, request, CALL_WRITE)) {
        return 0;
    }
    lua_pushlstring(L, (const char *)request->a2, (size_t)request->a3);
    lua_call(L, 2, 1);
    request->result = number_result(number_to_int32(lua_tonumber(L, -1)));
    return 0;
}

// open(path, flags, mode): a record becomes a descriptor; nil, like -1, is
// a refusal.
static int call_open(lua_State *L)
{
    bridge_call *request = request_arg(L);
    push_open_descriptors(L);
    push_file_call(L, CALL_OPEN);
    push_path(L, request->a1);
    lua_pushnumber(L, (int32_t)request->a2);
    lua_pushnumber(L, (int32_t)request->a3);
    lua_call(L, 3, 1);
    if (lua_isnil(L, -1)) {
        request->result = SYSCALL_REFUSED;
        return 0;
    }
    if (is_failure(L, -1)) {
        request->result = failure(lua_tonumber(L, -1));
        return 0;
    }
    int fd = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushboolean(L, 1);
    lua_rawseti(L, -2, fd);
    request->result = fd;
    return 0;
}

// lseek(fd, offset, whence): the new offset, which SQLite compares with the
// one it asked for, so all 64 bits count.
static int call_lseek(lua_State *L)
{
    bridge_call *request = request_arg(L);
    if (!push_descriptor_call(L, request, CALL_LSEEK))
        return 0;
    lua_pushnumber(L, (lua_Number)request->a2);
    lua_pushnumber(L, (int32_t)request->a3);
    return finish_number_call(L, request, 3);
}

// close(fd): the Lua side lets go of its record; releasing the descriptor
// is left to call_release, which runs whatever this one did.
static int call_close(lua_State *L)
{
    bridge_call *request = request_arg(L);
    if (!push_descriptor_call(L, request, CALL_CLOSE))
        return 0;
    return finish_number_call(L, request, 1);
}

// The number goes back to the registry's free list, for the next luaL_ref
// of anyone, so it leaves the open table first.
static int call_release(lua_State *L)
{
    bridge_call *request = request_arg(L);
    if (!is_open(L, request))
        return 0;
    push_open_descriptors(L);
    lua_pushnil(L);
    lua_rawseti(L, -2, (int32_t)request->a1);
    luaL_unref(L, LUA_REGISTRYINDEX, (int32_t)request->a1);
    return 0;
}

// unlink(path), rmdir(path) and chdir(path)
template <file_call CALL>
static int call_path(lua_State *L)
{
    bridge_call *request = request_arg(L);
    push_file_call(L, CALL);
    push_path(L, request->a1);
    return finish_number_call(L, request, 1);
}

// mkdir(path, mode)
static int call_mkdir(lua_State *L)
{
    bridge_call *request = request_arg(L);
    push_file_call(L, CALL_MKDIR);
    push_path(L, request->a1);
    lua_pushnumber(L, (lua_Number)request->a2);
    return finish_number_call(L, request, 2);
}

// fsync(record), for fsync and fdatasync: the file's contents are kept
// when it returns.
static int call_fsync(lua_State *L)
{
    bridge_call *request = request_arg(L);
    if (!push_descriptor_call(L, request, CALL_FSYNC))
        return 0;
    return finish_number_call(L, request, 1);
}

// getcwd(): the name, which with its terminating zero must fit the a2
// bytes at a1.
static int call_getcwd(lua_State *L)
{
    bridge_call *request = request_arg(L);
    push_file_call(L, CALL_GETCWD);
    lua_call(L, 0, 1);
    size_t length = 0;
    const char *name = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : nullptr;
    if (is_failure(L, -1)) {
        request->result = failure(lua_tonumber(L, -1));
    } else if (name == nullptr) {
        request->result = SYSCALL_REFUSED;
    } else if (length + 1 > (size_t)request->a2) {
        request->result = -ERANGE;
    } else {
        memcpy((void *)request->a1, name, length + 1);
        request->result = (long)(length + 1);
    }
    return 0;
}

// utime(target, seconds): the path a2, or the descriptor a1 when there is
// none; a3 says whether the seconds a4 are given, or now is meant.
static int call_utime(lua_State *L)
{
    bridge_call *request = request_arg(L);
    if (request->a2 != 0) {
        push_file_call(L, CALL_UTIME);
        push_path(L, request->a2);
    } else if (!push_descriptor_call(L, request, CALL_UTIME)) {
        return 0;
    }
    if ((time_wanted)request->a3 == time_wanted::given)
        lua_pushnumber(L, (lua_Number)request->a4);
    else
        lua_pushnil(L);
    return finish_number_call(L, request, 2);
}

static size_t record_length(size_t name_length)
{
    size_t length = offsetof(directory_record, name) + name_length + 1;
    return (length + DIRECTORY_RECORD_ALIGNMENT - 1) & ~(DIRECTORY_RECORD_ALIGNMENT - 1);
}

// No kind is described by mode 0, which stands for one that is unknown.
static mode_t mode_of_kind(const char *name)
{
    if (name == nullptr)
        return 0;
    for (const auto &kind : FILE_KINDS) {
        if (strcmp(kind.name, name) == 0)
            return kind.mode;
    }
    return 0;
}

// Moves the directory descriptor a1's position by entries; its new
// position, or a failure.
static long move_position(lua_State *L, bridge_call *request, long entries)
{
    push_file_call(L, CALL_LSEEK);
    lua_rawgeti(L, LUA_REGISTRYINDEX, (int32_t)request->a1);
    lua_pushnumber(L, (lua_Number)entries);
    lua_pushnumber(L, SEEK_CUR);
    lua_call(L, 3, 1);
    long position = number_result(number_to_int64(lua_tonumber(L, -1)));
    lua_pop(L, 1);
    return position;
}

// readdir(record): the entries from the descriptor's position on, as many
// records as fit the a3 bytes at a2; the position moves past them. One
// that does not fit alone is EINVAL, as on Linux.
static int call_readdir(lua_State *L)
{
    bridge_call *request = request_arg(L);
    if (!push_descriptor_call(L, request, CALL_READDIR))
        return 0;
    lua_call(L, 1, 1);
    if (!lua_istable(L, -1)) {
        request->result = is_failure(L, -1) ? failure(lua_tonumber(L, -1)) : SYSCALL_REFUSED;
        return 0;
    }
    long start = move_position(L, request, 0);
    if (start < 0) {
        request->result = start;
        return 0;
    }
    size_t used = 0, room = (size_t)request->a3;
    long taken = 0;
    int count = (int)lua_rawlen(L, -1);
    for (int i = 1; i <= count; i++) {
        lua_rawgeti(L, -1, i);
        lua_rawgeti(L, -1, ENTRY_NAME);
        lua_rawgeti(L, -2, ENTRY_INODE);
        lua_rawgeti(L, -3, ENTRY_KIND);
        size_t name_length = 0;
        const char *name = lua_tolstring(L, -3, &name_length);
        size_t length = name == nullptr ? 0 : record_length(name_length);
        if (name == nullptr || used + length > room) {
            lua_pop(L, 4);
            break;
        }
        directory_record *record = (directory_record *)(request->a2 + used);
        record->inode = (uint64_t)number_to_int64(lua_tonumber(L, -2));
        record->next_position = start + taken + 1;
        record->length = (uint16_t)length;
        record->type = IFTODT(mode_of_kind(lua_tostring(L, -1))); // DT_UNKNOWN for mode 0
        memset(record->name, 0, length - offsetof(directory_record, name));
        memcpy(record->name, name, name_length);
        lua_pop(L, 4);
        used += length;
        taken++;
    }
    if (taken == 0 && count > 0) {
        request->result = -EINVAL;
        return 0;
    }
    long moved = move_position(L, request, taken);
    request->result = moved < 0 ? moved : (long)used;
    return 0;
}

// rename(old, new)
static int call_rename(lua_State *L)
{
    bridge_call *request = request_arg(L);
    push_file_call(L, CALL_RENAME);
    push_path(L, request->a1);
    push_path(L, request->a2);
    return finish_number_call(L, request, 2);
}

// ftruncate(fd, length)
static int call_ftruncate(lua_State *L)
{
    bridge_call *request = request_arg(L);
    if (!push_descriptor_call(L, request, CALL_FTRUNCATE))
        return 0;
    lua_pushnumber(L, (lua_Number)request->a2);
    return finish_number_call(L, request, 2);
}

static void fill_stat(struct stat *status, int64_t size, int64_t inode, mode_t mode,
                      int64_t mtime)
{
    memset(status, 0, sizeof *status);
    status->st_mtim.tv_sec = status->st_atim.tv_sec = status->st_ctim.tv_sec = (time_t)mtime;
    status->st_dev = FILE_SYSTEM_DEVICE;
    status->st_ino = (ino_t)inode;
    status->st_nlink = 1;
    status->st_mode = mode;
    status->st_size = size;
    status->st_blksize = PREFERRED_IO_SIZE;
    status->st_blocks = (size + STAT_BLOCK_UNIT - 1) / STAT_BLOCK_UNIT;
}

// Calls the Lua stat with the target on the stack and stores its answer in
// the structure at a2, if there is one (access has none). A kind that is
// none of the known ones cannot be described, and is refused.
static int stat_target(lua_State *L, bridge_call *request)
{
    lua_call(L, 1, STAT_RESULTS);
    if (is_failure(L, STAT_SIZE)) {
        request->result = failure(lua_tonumber(L, STAT_SIZE));
        return 0;
    }
    mode_t mode = mode_of_kind(lua_tostring(L, STAT_KIND));
    if (mode == 0) {
        request->result = SYSCALL_REFUSED;
        return 0;
    }
    if (request->a2 != 0)
        fill_stat((struct stat *)request->a2, number_to_int64(lua_tonumber(L, STAT_SIZE)),
                  number_to_int64(lua_tonumber(L, STAT_INODE)), mode,
                  number_to_int64(lua_tonumber(L, STAT_MTIME)));
    request->result = 0;
    return 0;
}

// stat(path), for stat, lstat (there are no links) and access.
static int call_stat_path(lua_State *L)
{
    bridge_call *request = request_arg(L);
    push_file_call(L, CALL_STAT);
    push_path(L, request->a1);
    return stat_target(L, request);
}

// stat(record), for fstat.
static int call_stat_descriptor(lua_State *L)
{
    bridge_call *request = request_arg(L);
    if (!push_descriptor_call(L, request, CALL_STAT))
        return 0;
    return stat_target(L, request);
}

// Only standard input is refused outright: nothing stands behind reading
// it. Standard output and error are registry keys of Lua's own, and get
// EBADF like any number that is not open.
static long sys_read(long fd, long buffer, long count)
{
    if ((int32_t)fd == STDIN_DESCRIPTOR)
        return SYSCALL_REFUSED;
    bridge_call request = {fd, buffer, count, 0};
    return call_lua(call_read, &request);
}

static long sys_write(long fd, long buffer, long count)
{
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

// The descriptor is released even when the Lua close fails or raises:
// musl forgets the number either way, and nothing would close it again.
// The standard streams stay as they are.
static long sys_close(long fd, long, long)
{
    if (is_standard_stream((int32_t)fd))
        return 0;
    bridge_call request = {fd, 0, 0, 0};
    long result = call_lua(call_close, &request);
    call_lua(call_release, &request);
    return result;
}

static bool is_exact_offset(long offset)
{
    return offset >= -LARGEST_EXACT_OFFSET && offset <= LARGEST_EXACT_OFFSET;
}

// The standard streams are the console, which cannot seek.
static long sys_lseek(long fd, long offset, long whence)
{
    if (is_standard_stream((int32_t)fd))
        return -ESPIPE;
    if (!is_exact_offset(offset))
        return -EFBIG;
    bridge_call request = {fd, offset, whence, 0};
    return call_lua(call_lseek, &request);
}

static long sys_stat(long path, long status, long)
{
    bridge_call request = {path, status, 0, 0};
    return call_lua(call_stat_path, &request);
}

// The standard streams are the console: a character device.
static long sys_fstat(long fd, long status, long)
{
    if (is_standard_stream((int32_t)fd)) {
        fill_stat((struct stat *)status, 0, 0, DEVICE_MODE, 0);
        return 0;
    }
    bridge_call request = {fd, status, 0, 0};
    return call_lua(call_stat_descriptor, &request);
}

// There are no permissions: a name that exists may be used every way.
static long sys_access(long path, long, long)
{
    return sys_stat(path, 0, 0);
}

static long sys_unlink(long path, long, long)
{
    bridge_call request = {path, 0, 0, 0};
    return call_lua(call_path<CALL_UNLINK>, &request);
}

static long sys_rename(long old_path, long new_path, long)
{
    bridge_call request = {old_path, new_path, 0, 0};
    return call_lua(call_rename, &request);
}

// A negative length, rounded or not, is the file system's to refuse.
static long sys_ftruncate(long fd, long length, long)
{
    if (length > LARGEST_EXACT_OFFSET)
        return -EFBIG;
    bridge_call request = {fd, length, 0, 0};
    return call_lua(call_ftruncate, &request);
}

static long sys_getcwd(long buffer, long size, long)
{
    bridge_call request = {buffer, size, 0, 0};
    return call_lua(call_getcwd, &request);
}

static long sys_mkdir(long path, long mode, long)
{
    bridge_call request = {path, mode, 0, 0};
    return call_lua(call_mkdir, &request);
}

static long sys_rmdir(long path, long, long)
{
    bridge_call request = {path, 0, 0, 0};
    return call_lua(call_path<CALL_RMDIR>, &request);
}

static long sys_chdir(long path, long, long)
{
    bridge_call request = {path, 0, 0, 0};
    return call_lua(call_path<CALL_CHDIR>, &request);
}

// The console has nothing to keep.
static long sys_fsync(long fd, long, long)
{
    if (is_standard_stream((int32_t)fd))
        return 0;
    bridge_call request = {fd, 0, 0, 0};
    return call_lua(call_fsync, &request);
}

static long sys_getdents64(long fd, long buffer, long size)
{
    bridge_call request = {fd, buffer, size, 0};
    return call_lua(call_readdir, &request);
}

// utimensat(directory, path, times): only the modification time is kept,
// and a relative path starts from the working directory, whatever
// directory descriptor comes with it; the flags' one meaning, links, does
// not arise. A null path is the descriptor's own file (futimens).
static long sys_utimensat(long directory, long path, long times)
{
    const struct timespec *asked = (const struct timespec *)times;
    time_wanted wanted = time_wanted::now;
    if (asked != nullptr && asked[1].tv_nsec == UTIME_OMIT)
        wanted = time_wanted::kept;
    else if (asked != nullptr && asked[1].tv_nsec != UTIME_NOW)
        wanted = time_wanted::given;
    if (wanted == time_wanted::given
        && (asked[1].tv_nsec < 0 || asked[1].tv_nsec >= NANOSECONDS_PER_SECOND))
        return -EINVAL;
    if (wanted == time_wanted::kept)
        return path != 0 ? sys_stat(path, 0, 0) : 0;
    long seconds = wanted == time_wanted::given ? (long)asked[1].tv_sec : 0;
    bridge_call request = {directory, path, (long)wanted, 0, seconds};
    return call_lua(call_utime, &request);
}

// The console is the only terminal. musl asks before a stream's first
// write: a terminal is line-buffered, anything else fully buffered.
static long sys_ioctl(long fd, long, long)
{
    return is_standard_stream((int32_t)fd) ? 0 : -ENOTTY;
}

// One process holds every lock, so any lock asked about is free. A
// duplicate would share its record, which the first close would end for
// both, so none is made. Descriptor flags and the rest are accepted and
// ignored.
static long sys_fcntl(long, long command, long argument)
{
    switch ((int32_t)command) {
    case F_GETLK:
        if (argument != 0)
            ((struct flock *)argument)->l_type = F_UNLCK;
        return 0;
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
        return -EINVAL;
    default:
        return 0;
    }
}

// readv and writev: each element is one read or write (number), made
// through the dispatcher rather than a C library's read or write, which
// the host build of these sources must not reach. As with a single call, a
// short element ends the transfer, and so does a failure, which is the
// result if nothing moved before it: musl's streams send each buffer
// through here, and must see the error number itself.
static long transfer_vector(long number, long fd, long vector, long count)
{
    const io_vector *elements = (const io_vector *)vector;
    long total = 0;
    for (int32_t i = 0; i < (int32_t)count; i++) {
        long moved = syscall_dispatch(number, fd, (long)elements[i].base,
                                      (long)elements[i].length, 0, 0, 0);
        if (moved < 0)
            return total > 0 ? total : moved;
        total += moved;
        if ((uint64_t)moved < elements[i].length)
            break;
    }
    return total;
}

static long sys_readv(long fd, long vector, long count)
{
    return transfer_vector(SYS_read, fd, vector, count);
}

static long sys_writev(long fd, long vector, long count)
{
    return transfer_vector(SYS_write, fd, vector, count);
}

// musl's exit has flushed its streams and now asks to end the process, and
// would ask again for ever if this returned. There is no other process to
// go on with: the machine stops where a person can see why.
static long sys_exit(long status, long, long)
{
    static char message[64];
    snprintf(message, sizeof message, "the C library ended the program with status %d",
             (int32_t)status);
    last_error = message;
    debug_break();
    cpu_stop();
}

static long sys_success(long, long, long)
{
    return 0;
}

// The wall clock, with microseconds; the time zone is not written (UTC).
static long sys_gettimeofday(long time, long, long)
{
    if (time != 0) {
        clock_time now = clock_realtime();
        struct timeval *value = (struct timeval *)time;
        value->tv_sec = now.seconds;
        value->tv_usec = now.nanoseconds / NANOSECONDS_PER_MICROSECOND;
    }
    return 0;
}

// Real time follows the battery clock; the others count from start, the
// process's own time too, since one process is all the system runs.
static long sys_clock_gettime(long clock, long time, long)
{
    clock_time now;
    switch ((int32_t)clock) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
        now = clock_realtime();
        break;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
    case CLOCK_PROCESS_CPUTIME_ID:
    case CLOCK_THREAD_CPUTIME_ID:
        now = clock_since_start();
        break;
    default:
        return -EINVAL;
    }
    if (time != 0) {
        struct timespec *value = (struct timespec *)time;
        value->tv_sec = now.seconds;
        value->tv_nsec = now.nanoseconds;
    }
    return 0;
}

// The system's only clock is the tick count: a sleep is counted in whole
// ticks (TICK_NANOSECONDS, rounded down, so that no sleep ends early), and
// one tick more, since the next may come at once.
// Far beyond any wait that ends before the machine does, and small enough
// that its nanoseconds fit in 64 bits.
constexpr int64_t SLEEP_SECONDS_MAX = (int64_t)1 << 32;

// Halts tick after tick until the time has passed, or until the keyboard
// interrupt notes a Ctrl+C, which the userland takes to stop the program:
// then EINTR, with the time left in `remaining`. The note is left for the
// userland.
static long sys_nanosleep(long request, long remaining, long)
{
    const struct timespec *asked = (const struct timespec *)request;
    if (asked == nullptr)
        return -EFAULT;
    if (asked->tv_sec < 0 || asked->tv_nsec < 0 || asked->tv_nsec >= NANOSECONDS_PER_SECOND)
        return -EINVAL;
    int64_t seconds = asked->tv_sec < SLEEP_SECONDS_MAX ? asked->tv_sec : SLEEP_SECONDS_MAX;
    uint64_t nanoseconds = (uint64_t)seconds * NANOSECONDS_PER_SECOND + (uint64_t)asked->tv_nsec;
    uint64_t ticks = (nanoseconds + TICK_NANOSECONDS - 1) / TICK_NANOSECONDS + 1;
    uint64_t deadline = tick_count + ticks;
    while (tick_count < deadline) {
        if (interrupt_noted) {
            if (remaining != 0) {
                uint64_t left = (deadline - tick_count) * TICK_NANOSECONDS;
                struct timespec *rest = (struct timespec *)remaining;
                rest->tv_sec = (time_t)(left / NANOSECONDS_PER_SECOND);
                rest->tv_nsec = (long)(left % NANOSECONDS_PER_SECOND);
            }
            return -EINTR;
        }
        cpu_halt();
    }
    return 0;
}

// No call that is served needs more than three arguments.
using syscall_handler = long (*)(long a1, long a2, long a3);

// One past the highest number served.
constexpr long SYSCALL_TABLE_SIZE = SYS_utimensat + 1;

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
    table.handlers[SYS_stat] = sys_stat;
    table.handlers[SYS_fstat] = sys_fstat;
    table.handlers[SYS_lstat] = sys_stat;  // there are no links
    table.handlers[SYS_lseek] = sys_lseek;
    table.handlers[SYS_brk] = sys_success; // nothing asks: malloc is the kernel heap
    table.handlers[SYS_ioctl] = sys_ioctl;
    table.handlers[SYS_readv] = sys_readv;
    table.handlers[SYS_writev] = sys_writev;
    table.handlers[SYS_access] = sys_access;
    table.handlers[SYS_getpid] = sys_success;
    table.handlers[SYS_exit] = sys_exit;
    table.handlers[SYS_fcntl] = sys_fcntl;
    table.handlers[SYS_fsync] = sys_fsync;
    table.handlers[SYS_fdatasync] = sys_fsync; // size and contents are kept together
    table.handlers[SYS_ftruncate] = sys_ftruncate;
    table.handlers[SYS_getcwd] = sys_getcwd;
    table.handlers[SYS_chdir] = sys_chdir;
    table.handlers[SYS_mkdir] = sys_mkdir;
    table.handlers[SYS_rmdir] = sys_rmdir;
    table.handlers[SYS_getdents64] = sys_getdents64;
    table.handlers[SYS_utimensat] = sys_utimensat;
    table.handlers[SYS_rename] = sys_rename;
    table.handlers[SYS_unlink] = sys_unlink;
    // One user owns everything, and is root.
    table.handlers[SYS_chmod] = sys_success;
    table.handlers[SYS_fchmod] = sys_success;
    table.handlers[SYS_chown] = sys_success;
    table.handlers[SYS_fchown] = sys_success;
    table.handlers[SYS_getuid] = sys_success;
    table.handlers[SYS_getgid] = sys_success;
    table.handlers[SYS_geteuid] = sys_success;
    table.handlers[SYS_getegid] = sys_success;
    table.handlers[SYS_gettimeofday] = sys_gettimeofday;
    table.handlers[SYS_clock_gettime] = sys_clock_gettime;
    table.handlers[SYS_nanosleep] = sys_nanosleep;
    table.handlers[SYS_exit_group] = sys_exit;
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
