// The module table: opening databases, the constants, and the classes.
#include "binding.h"

// The lsqlite3 release whose interface this binding follows.
#define LSQLITE3_VERSION "0.9.5"

const char DATABASE[] = "sqlite database";
const char STATEMENT[] = "sqlite virtual machine";
const char CONTEXT[] = "sqlite function context";
const char BACKUP[] = "sqlite database backup";

// --- Objects ----------------------------------------------------------------

// luaL_checkudata finds the metatable by its name, interning that string on
// every call. Each class's metatable is also kept under its name's address,
// so the common case is one raw lookup; a wrong argument still gets
// luaL_checkudata's usual error.
void *check_object(lua_State *L, int index, const char *class_name)
{
    void *object = lua_touserdata(L, index);
    if (object != nullptr && lua_getmetatable(L, index)) {
        lua_rawgetp(L, LUA_REGISTRYINDEX, class_name);
        bool same = lua_rawequal(L, -1, -2);
        lua_pop(L, 2);
        if (same)
            return object;
    }
    return luaL_checkudata(L, index, class_name);
}

void push_shared(lua_State *L, database *db, int slot)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, db->shared);
    lua_rawgeti(L, -1, slot);
    lua_remove(L, -2);
}

// --- Module functions -------------------------------------------------------

// open and open_memory return the database, or nil, the error code and the
// message. The object exists before SQLite's handle, so that a Lua error
// can never lose the handle.
static int open_database(lua_State *L, const char *filename, int flags)
{
    database *db = static_cast<database *>(lua_newuserdata(L, sizeof(database)));
    db->handle = nullptr;
    db->active = nullptr;
    db->hooks_running = 0;
    db->commit_hook = nullptr;
    db->busy_timeout_ms = 0;
    db->shared = static_cast<int>(lua_tointeger(L, lua_upvalueindex(1)));
    luaL_setmetatable(L, DATABASE);
    lua_newtable(L);
    push_shared(L, db, SHARED_WEAK_KEYS);
    lua_setmetatable(L, -2);
    lua_setuservalue(L, -2);
    int rc = sqlite3_open_v2(filename, &db->handle, flags, nullptr);
    if (rc == SQLITE_OK) {
        push_shared(L, db, SHARED_CONNECTIONS);
        lua_pushvalue(L, -2);
        lua_rawsetp(L, -2, db->handle);
        lua_pop(L, 1);
        watch_commits(db);
        return 1;
    }
    lua_pushnil(L);
    lua_pushinteger(L, rc);
    lua_pushstring(L, db->handle ? sqlite3_errmsg(db->handle) : sqlite3_errstr(rc));
    sqlite3_close(db->handle);
    db->handle = nullptr;
    return 3;
}

static const int OPEN_DEFAULT = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

static int lsqlite3_open(lua_State *L)
{
    const char *filename = luaL_checkstring(L, 1);
    int flags = static_cast<int>(luaL_optinteger(L, 2, OPEN_DEFAULT));
    return open_database(L, filename, flags);
}

static int lsqlite3_open_memory(lua_State *L)
{
    return open_database(L, ":memory:", OPEN_DEFAULT);
}

// open_ptr(db:get_ptr()) gives back the object that owns the connection.
// A connection that this state did not open through the binding is
// refused: nothing would own it, its statements or its callbacks.
static int lsqlite3_open_ptr(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TLIGHTUSERDATA);
    lua_rawgeti(L, LUA_REGISTRYINDEX, static_cast<int>(lua_tointeger(L, lua_upvalueindex(1))));
    lua_rawgeti(L, -1, SHARED_CONNECTIONS);
    lua_rawgetp(L, -1, lua_touserdata(L, 1));
    if (lua_isnil(L, -1))
        return luaL_argerror(L, 1, "not a valid SQLite3 pointer");
    return 1;
}

// temp_directory([dir]) returns the directory in use before the call; a
// directory sets it, nil goes back to SQLite's choice. SQLite keeps the
// name in its own memory.
static int lsqlite3_temp_directory(lua_State *L)
{
    lua_pushstring(L, sqlite3_temp_directory);
    if (!lua_isnone(L, 1)) {
        const char *directory = luaL_optstring(L, 1, nullptr);
        sqlite3_free(sqlite3_temp_directory);
        sqlite3_temp_directory = directory ? sqlite3_mprintf("%s", directory) : nullptr;
    }
    return 1;
}

static int lsqlite3_complete(lua_State *L)
{
    lua_pushboolean(L, sqlite3_complete(luaL_checkstring(L, 1)));
    return 1;
}

static int lsqlite3_version(lua_State *L)
{
    lua_pushstring(L, sqlite3_libversion());
    return 1;
}

static int lsqlite3_lversion(lua_State *L)
{
    lua_pushliteral(L, LSQLITE3_VERSION);
    return 1;
}

// What programs get is an empty table whose metatable is the module:
// reading finds every field, pairs lists them, and every assignment, to a
// new field or to an existing one, raises.
static int lsqlite3_newindex(lua_State *L)
{
    return luaL_error(L, "attempt to change readonly table");
}

static int next_field(lua_State *L)
{
    lua_settop(L, 2);
    if (lua_next(L, 1))
        return 2;
    lua_pushnil(L);
    return 1;
}

static int lsqlite3_pairs(lua_State *L)
{
    lua_getmetatable(L, 1);
    lua_pushcfunction(L, next_field);
    lua_insert(L, -2);
    lua_pushnil(L);
    return 3;
}

static const luaL_Reg module_functions[] = {
    {"lversion", lsqlite3_lversion},
    {"version", lsqlite3_version},
    {"complete", lsqlite3_complete},
    {"temp_directory", lsqlite3_temp_directory},
    {"open", lsqlite3_open},
    {"open_memory", lsqlite3_open_memory},
    {"open_ptr", lsqlite3_open_ptr},
    {"backup_init", lsqlite3_backup_init},
    {"__newindex", lsqlite3_newindex},
    {"__pairs", lsqlite3_pairs},
    {nullptr, nullptr},
};

struct named_constant {
    const char *name;
    int value;
};

// SQLite's values under lsqlite3's names: result codes, column types, the
// action codes that update_hook reports, and the flags of open.
static const named_constant constants[] = {
    {"OK", SQLITE_OK},
    {"ERROR", SQLITE_ERROR},
    {"INTERNAL", SQLITE_INTERNAL},
    {"PERM", SQLITE_PERM},
    {"ABORT", SQLITE_ABORT},
    {"BUSY", SQLITE_BUSY},
    {"LOCKED", SQLITE_LOCKED},
    {"NOMEM", SQLITE_NOMEM},
    {"READONLY", SQLITE_READONLY},
    {"INTERRUPT", SQLITE_INTERRUPT},
    {"IOERR", SQLITE_IOERR},
    {"CORRUPT", SQLITE_CORRUPT},
    {"NOTFOUND", SQLITE_NOTFOUND},
    {"FULL", SQLITE_FULL},
    {"CANTOPEN", SQLITE_CANTOPEN},
    {"PROTOCOL", SQLITE_PROTOCOL},
    {"EMPTY", SQLITE_EMPTY},
    {"SCHEMA", SQLITE_SCHEMA},
    {"TOOBIG", SQLITE_TOOBIG},
    {"CONSTRAINT", SQLITE_CONSTRAINT},
    {"MISMATCH", SQLITE_MISMATCH},
    {"MISUSE", SQLITE_MISUSE},
    {"NOLFS", SQLITE_NOLFS},
    {"FORMAT", SQLITE_FORMAT},
    {"RANGE", SQLITE_RANGE},
    {"NOTADB", SQLITE_NOTADB},
    {"ROW", SQLITE_ROW},
    {"DONE", SQLITE_DONE},

    {"INTEGER", SQLITE_INTEGER},
    {"FLOAT", SQLITE_FLOAT},
    {"TEXT", SQLITE_TEXT},
    {"BLOB", SQLITE_BLOB},
    {"NULL", SQLITE_NULL},

    {"CREATE_INDEX", SQLITE_CREATE_INDEX},
    {"CREATE_TABLE", SQLITE_CREATE_TABLE},
    {"CREATE_TEMP_INDEX", SQLITE_CREATE_TEMP_INDEX},
    {"CREATE_TEMP_TABLE", SQLITE_CREATE_TEMP_TABLE},
    {"CREATE_TEMP_TRIGGER", SQLITE_CREATE_TEMP_TRIGGER},
    {"CREATE_TEMP_VIEW", SQLITE_CREATE_TEMP_VIEW},
    {"CREATE_TRIGGER", SQLITE_CREATE_TRIGGER},
    {"CREATE_VIEW", SQLITE_CREATE_VIEW},
    {"DELETE", SQLITE_DELETE},
    {"DROP_INDEX", SQLITE_DROP_INDEX},
    {"DROP_TABLE", SQLITE_DROP_TABLE},
    {"DROP_TEMP_INDEX", SQLITE_DROP_TEMP_INDEX},
    {"DROP_TEMP_TABLE", SQLITE_DROP_TEMP_TABLE},
    {"DROP_TEMP_TRIGGER", SQLITE_DROP_TEMP_TRIGGER},
    {"DROP_TEMP_VIEW", SQLITE_DROP_TEMP_VIEW},
    {"DROP_TRIGGER", SQLITE_DROP_TRIGGER},
    {"DROP_VIEW", SQLITE_DROP_VIEW},
    {"INSERT", SQLITE_INSERT},
    {"PRAGMA", SQLITE_PRAGMA},
    {"READ", SQLITE_READ},
    {"SELECT", SQLITE_SELECT},
    {"TRANSACTION", SQLITE_TRANSACTION},
    {"UPDATE", SQLITE_UPDATE},
    {"ATTACH", SQLITE_ATTACH},
    {"DETACH", SQLITE_DETACH},
    {"ALTER_TABLE", SQLITE_ALTER_TABLE},
    {"REINDEX", SQLITE_REINDEX},
    {"ANALYZE", SQLITE_ANALYZE},
    {"CREATE_VTABLE", SQLITE_CREATE_VTABLE},
    {"DROP_VTABLE", SQLITE_DROP_VTABLE},
    {"FUNCTION", SQLITE_FUNCTION},
    {"SAVEPOINT", SQLITE_SAVEPOINT},

    {"OPEN_READONLY", SQLITE_OPEN_READONLY},
    {"OPEN_READWRITE", SQLITE_OPEN_READWRITE},
    {"OPEN_CREATE", SQLITE_OPEN_CREATE},
    {"OPEN_URI", SQLITE_OPEN_URI},
    {"OPEN_MEMORY", SQLITE_OPEN_MEMORY},
    {"OPEN_NOMUTEX", SQLITE_OPEN_NOMUTEX},
    {"OPEN_FULLMUTEX", SQLITE_OPEN_FULLMUTEX},
    {"OPEN_SHAREDCACHE", SQLITE_OPEN_SHAREDCACHE},
    {"OPEN_PRIVATECACHE", SQLITE_OPEN_PRIVATECACHE},
};

static void new_class(lua_State *L, const char *name, const luaL_Reg *methods)
{
    luaL_newmetatable(L, name);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, name);
    luaL_setfuncs(L, methods, 0);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
}

static void push_weak_mode(lua_State *L, const char *mode)
{
    lua_createtable(L, 0, 1);
    lua_pushstring(L, mode);
    lua_setfield(L, -2, "__mode");
}

// Takes exactly one registry reference, for the shared table, and keeps it
// for the life of the state.
extern "C" int luaopen_lsqlite3(lua_State *L)
{
    lua_createtable(L, 3, 0);
    static const int weak_value_slots[] = {SHARED_CALLBACKS, SHARED_CONNECTIONS};
    for (int slot : weak_value_slots) {
        lua_newtable(L);
        push_weak_mode(L, "v");
        lua_setmetatable(L, -2);
        lua_rawseti(L, -2, slot);
    }
    push_weak_mode(L, "k");
    lua_rawseti(L, -2, SHARED_WEAK_KEYS);
    int shared = luaL_ref(L, LUA_REGISTRYINDEX);

    new_class(L, DATABASE, database_methods);
    new_class(L, STATEMENT, statement_methods);
    new_class(L, CONTEXT, context_methods);
    new_class(L, BACKUP, backup_methods);

    lua_createtable(L, 0, sizeof module_functions / sizeof *module_functions
                           + sizeof constants / sizeof *constants);
    lua_pushinteger(L, shared);
    luaL_setfuncs(L, module_functions, 1);
    for (const named_constant &constant : constants) {
        lua_pushinteger(L, constant.value);
        lua_setfield(L, -2, constant.name);
    }
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    lua_newtable(L);
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
    return 1;
}
