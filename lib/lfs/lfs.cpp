// lfs: LuaFileSystem's interface over POSIX. Each function reads its
// arguments, makes one call of the C library and pushes what LuaFileSystem
// pushes; the messages are the C library's own (strerror).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

#include "../lfs.h"
#include "lua.hpp"

// The release whose interface this binding follows, as its _VERSION says.
#define LFS_VERSION "LuaFileSystem 1.8.0"

// The metatable's name is what a wrong argument's message names.
static const char DIRECTORY[] = "directory metatable";

// getcwd and readlink say only that a buffer is too small: the first guess,
// doubled until the answer fits.
constexpr size_t FIRST_PATH_GUESS = 256;

// mkdir's mode before the umask, as LuaFileSystem asks.
constexpr mode_t NEW_DIRECTORY_MODE = S_IRWXU | S_IRWXG | S_IRWXO;

// --- Results ----------------------------------------------------------------

// nil, the message (after info, when given) and the error number, read
// before any Lua call could change it.
static int push_error(lua_State *L, const char *info)
{
    int error = errno;
    lua_pushnil(L);
    if (info == nullptr)
        lua_pushstring(L, strerror(error));
    else
        lua_pushfstring(L, "%s: %s", info, strerror(error));
    lua_pushinteger(L, error);
    return 3;
}

static int push_result(lua_State *L, int status)
{
    if (status == -1)
        return push_error(L, nullptr);
    lua_pushboolean(L, 1);
    return 1;
}

// --- Attributes -------------------------------------------------------------

static const char *mode_name(mode_t mode)
{
    if (S_ISREG(mode))
        return "file";
    if (S_ISDIR(mode))
        return "directory";
    if (S_ISLNK(mode))
        return "link";
    if (S_ISSOCK(mode))
        return "socket";
    if (S_ISFIFO(mode))
        return "named pipe";
    if (S_ISCHR(mode))
        return "char device";
    if (S_ISBLK(mode))
        return "block device";
    return "other";
}

// ls's nine letters: read, write and execute for the owner, the group and
// everyone else.
static void push_permissions(lua_State *L, const struct stat *info)
{
    static constexpr struct {
        mode_t bit;
        char letter;
    } PERMISSION_BITS[] = {
        {S_IRUSR, 'r'}, {S_IWUSR, 'w'}, {S_IXUSR, 'x'},
        {S_IRGRP, 'r'}, {S_IWGRP, 'w'}, {S_IXGRP, 'x'},
        {S_IROTH, 'r'}, {S_IWOTH, 'w'}, {S_IXOTH, 'x'},
    };
    char letters[sizeof PERMISSION_BITS / sizeof PERMISSION_BITS[0]];
    for (size_t i = 0; i < sizeof letters; i++)
        letters[i] = (info->st_mode & PERMISSION_BITS[i].bit) ? PERMISSION_BITS[i].letter : '-';
    lua_pushlstring(L, letters, sizeof letters);
}

static void push_mode(lua_State *L, const struct stat *info)
{
    lua_pushstring(L, mode_name(info->st_mode));
}

#define PUSH_FIELD(name, field)                                          \
    static void push_##name(lua_State *L, const struct stat *info)       \
    {                                                                    \
        lua_pushinteger(L, (lua_Integer)info->field);                    \
    }
PUSH_FIELD(dev, st_dev)
PUSH_FIELD(ino, st_ino)
PUSH_FIELD(nlink, st_nlink)
PUSH_FIELD(uid, st_uid)
PUSH_FIELD(gid, st_gid)
PUSH_FIELD(rdev, st_rdev)
PUSH_FIELD(access, st_atime)
PUSH_FIELD(modification, st_mtime)
PUSH_FIELD(change, st_ctime)
PUSH_FIELD(size, st_size)
PUSH_FIELD(blocks, st_blocks)
PUSH_FIELD(blksize, st_blksize)
#undef PUSH_FIELD

static const struct {
    const char *name;
    void (*push)(lua_State *L, const struct stat *info);
} ATTRIBUTES[] = {
    {"mode", push_mode},
    {"dev", push_dev},
    {"ino", push_ino},
    {"nlink", push_nlink},
    {"uid", push_uid},
    {"gid", push_gid},
    {"rdev", push_rdev},
    {"access", push_access},
    {"modification", push_modification},
    {"change", push_change},
    {"size", push_size},
    {"permissions", push_permissions},
    {"blocks", push_blocks},
    {"blksize", push_blksize},
};

// attributes(path [, name | table]): one attribute, or all of them in the
// table given or a new one.
static int push_attributes(lua_State *L, int (*look)(const char *, struct stat *))
{
    const char *path = luaL_checkstring(L, 1);
    struct stat info;
    if (look(path, &info) != 0) {
        int error = errno;
        lua_pushnil(L);
        lua_pushfstring(L, "cannot obtain information from file '%s': %s", path, strerror(error));
        lua_pushinteger(L, error);
        return 3;
    }
    if (lua_isstring(L, 2)) {
        const char *name = lua_tostring(L, 2);
        for (const auto &attribute : ATTRIBUTES) {
            if (strcmp(attribute.name, name) == 0) {
                attribute.push(L, &info);
                return 1;
            }
        }
        return luaL_error(L, "invalid attribute name '%s'", name);
    }
    lua_settop(L, 2);
    if (!lua_istable(L, 2))
        lua_newtable(L);
    for (const auto &attribute : ATTRIBUTES) {
        attribute.push(L, &info);
        lua_setfield(L, -2, attribute.name);
    }
    return 1;
}

static int lfs_attributes(lua_State *L)
{
    return push_attributes(L, stat);
}

// A link's target, or false with nil, the message and the error number
// pushed.
static bool push_link_target(lua_State *L, const char *path)
{
    luaL_Buffer target;
    luaL_buffinit(L, &target);
    for (size_t size = FIRST_PATH_GUESS;; size *= 2) {
        char *bytes = luaL_prepbuffsize(&target, size);
        ssize_t length = readlink(path, bytes, size);
        if (length < 0) {
            push_error(L, "could not obtain link target");
            return false;
        }
        if ((size_t)length < size) {
            luaL_addsize(&target, (size_t)length);
            luaL_pushresult(&target);
            return true;
        }
    }
}

// As attributes, without following a link; a link's table also has its
// target, and "target" asks for that alone.
static int lfs_symlinkattributes(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    if (lua_type(L, 2) == LUA_TSTRING && strcmp(lua_tostring(L, 2), "target") == 0)
        return push_link_target(L, path) ? 1 : 3;
    int results = push_attributes(L, lstat);
    if (results == 1 && lua_istable(L, -1)) {
        int top = lua_gettop(L);
        if (push_link_target(L, path))
            lua_setfield(L, top, "target");
        lua_settop(L, top);
    }
    return results;
}

// --- Directories ------------------------------------------------------------

// The object exists before the directory it guards is opened, so that an
// error can never lose the directory; the collector closes one left open.
struct directory {
    bool closed;
    DIR *dir;
};

static directory *check_directory(lua_State *L)
{
    directory *d = static_cast<directory *>(luaL_checkudata(L, 1, DIRECTORY));
    luaL_argcheck(L, !d->closed, 1, "closed directory");
    return d;
}

// The next name, or nothing at the end, which closes the directory.
static int directory_next(lua_State *L)
{
    directory *d = check_directory(L);
    struct dirent *entry = readdir(d->dir);
    if (entry != nullptr) {
        lua_pushstring(L, entry->d_name);
        return 1;
    }
    closedir(d->dir);
    d->closed = true;
    return 0;
}

static int directory_close(lua_State *L)
{
    directory *d = static_cast<directory *>(luaL_checkudata(L, 1, DIRECTORY));
    if (!d->closed)
        closedir(d->dir);
    d->closed = true;
    return 0;
}

// dir(path): the iterator and the directory, for a generic for.
static int lfs_dir(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    lua_pushcfunction(L, directory_next);
    directory *d = static_cast<directory *>(lua_newuserdata(L, sizeof(directory)));
    d->closed = true;
    d->dir = nullptr;
    luaL_setmetatable(L, DIRECTORY);
    d->dir = opendir(path);
    if (d->dir == nullptr)
        return luaL_error(L, "cannot open %s: %s", path, strerror(errno));
    d->closed = false;
    return 2;
}

static int lfs_mkdir(lua_State *L)
{
    return push_result(L, mkdir(luaL_checkstring(L, 1), NEW_DIRECTORY_MODE));
}

static int lfs_rmdir(lua_State *L)
{
    return push_result(L, rmdir(luaL_checkstring(L, 1)));
}

static int lfs_currentdir(lua_State *L)
{
    luaL_Buffer path;
    luaL_buffinit(L, &path);
    for (size_t size = FIRST_PATH_GUESS;; size *= 2) {
        char *bytes = luaL_prepbuffsize(&path, size);
        if (getcwd(bytes, size) != nullptr) {
            luaL_addsize(&path, strlen(bytes));
            luaL_pushresult(&path);
            return 1;
        }
        if (errno != ERANGE)
            return push_error(L, nullptr);
    }
}

// LuaFileSystem's one message of two lines, and no error number.
static int lfs_chdir(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    if (chdir(path) != 0) {
        int error = errno;
        lua_pushnil(L);
        lua_pushfstring(L, "Unable to change working directory to '%s'\n%s\n", path,
                        strerror(error));
        return 2;
    }
    lua_pushboolean(L, 1);
    return 1;
}

// --- Files ------------------------------------------------------------------

// touch(path [, atime [, mtime]]): the times given (mtime defaults to
// atime), or now when only the path is given. The file must exist.
static int lfs_touch(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    if (lua_gettop(L) == 1)
        return push_result(L, utime(path, nullptr));
    struct utimbuf times;
    times.actime = (time_t)luaL_optnumber(L, 2, 0);
    times.modtime = (time_t)luaL_optnumber(L, 3, (lua_Number)times.actime);
    return push_result(L, utime(path, &times));
}

// link(old, new [, symbolic])
static int lfs_link(lua_State *L)
{
    const char *old_path = luaL_checkstring(L, 1);
    const char *new_path = luaL_checkstring(L, 2);
    int status = lua_toboolean(L, 3) ? symlink(old_path, new_path) : link(old_path, new_path);
    return push_result(L, status);
}

// An open file of the io library; io's own streams have no FILE to lock.
static FILE *check_file(lua_State *L, const char *function)
{
    luaL_Stream *stream = static_cast<luaL_Stream *>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
    if (stream->closef == nullptr)
        luaL_error(L, "%s: closed file", function);
    else if (stream->f == nullptr)
        luaL_error(L, "%s: closed standard file", function);
    return stream->f;
}

// A record lock through fcntl, which never waits: the lock is had or
// refused at once. Its failure is nil and the message, without a number.
static int lock_region(lua_State *L, FILE *file, short type, int first_arg)
{
    struct flock region = {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = (off_t)luaL_optinteger(L, first_arg, 0);
    region.l_len = (off_t)luaL_optinteger(L, first_arg + 1, 0);
    if (fcntl(fileno(file), F_SETLK, &region) == -1) {
        int error = errno;
        lua_pushnil(L);
        lua_pushstring(L, strerror(error));
        return 2;
    }
    lua_pushboolean(L, 1);
    return 1;
}

// lock(file, "r" | "w" [, start [, length]]): length 0 is to the end.
static int lfs_lock(lua_State *L)
{
    FILE *file = check_file(L, "lock");
    const char *mode = luaL_checkstring(L, 2);
    short type;
    if (mode[0] == 'r')
        type = F_RDLCK;
    else if (mode[0] == 'w')
        type = F_WRLCK;
    else
        return luaL_error(L, "lock: invalid mode");
    return lock_region(L, file, type, 3);
}

// unlock(file [, start [, length]])
static int lfs_unlock(lua_State *L)
{
    return lock_region(L, check_file(L, "unlock"), F_UNLCK, 2);
}

// setmode(file, "binary" | "text"): POSIX files have no text mode, so every
// file is and stays binary.
static int lfs_setmode(lua_State *L)
{
    static const char *const MODES[] = {"binary", "text", nullptr};
    check_file(L, "setmode");
    luaL_checkoption(L, 2, nullptr, MODES);
    lua_pushboolean(L, 1);
    lua_pushstring(L, MODES[0]);
    return 2;
}

// --- The module -------------------------------------------------------------

static const luaL_Reg DIRECTORY_METHODS[] = {
    {"next", directory_next},
    {"close", directory_close},
    {nullptr, nullptr},
};

static const luaL_Reg LFS_FUNCTIONS[] = {
    {"attributes", lfs_attributes},
    {"chdir", lfs_chdir},
    {"currentdir", lfs_currentdir},
    {"dir", lfs_dir},
    {"link", lfs_link},
    {"lock", lfs_lock},
    {"mkdir", lfs_mkdir},
    {"rmdir", lfs_rmdir},
    {"setmode", lfs_setmode},
    {"symlinkattributes", lfs_symlinkattributes},
    {"touch", lfs_touch},
    {"unlock", lfs_unlock},
    {nullptr, nullptr},
};

extern "C" int luaopen_lfs(lua_State *L)
{
    luaL_newmetatable(L, DIRECTORY);
    luaL_newlib(L, DIRECTORY_METHODS);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, directory_close);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);

    luaL_newlib(L, LFS_FUNCTIONS);
    lua_pushliteral(L, LFS_VERSION);
    lua_setfield(L, -2, "_VERSION");
    lua_pushliteral(L, "LuaFileSystem's interface over the system's files");
    lua_setfield(L, -2, "_DESCRIPTION");
    return 1;
}
