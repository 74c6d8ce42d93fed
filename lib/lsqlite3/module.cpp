// The module table: opening databases, the constants, and the classes.
#include "binding.h"

// The lsqlite3 release whose interface this binding follows.
#define LSQLITE3_VERSION "0.9.5"

const char DATABASE[] = "sqlite database";
const char STATEMENT[] = "sqlite virtual machine";
const char CONTEXT[] = "sqlite function context";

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

// A new statement of the database at `db_index`, not yet prepared. It is
// Lua's before SQLite makes it, so that a Lua error at any later point
// leaves it to the garbage collector rather than lost.

// --- Module functions -------------------------------------------------------

// open and open_memory return the database, or nil, the error code and the
// message. The object exists before SQLite's handle, so that a Lua error
// can never lose the handle.
static int open_database(lua_State *L, const char *filename)
{
    database *db = static_cast<database *>(lua_newuserdata(L, sizeof(database)));
    db->handle = nullptr;
    db->active = nullptr;
    db->shared = static_cast<int>(lua_tointeger(L, lua_upvalueindex(1)));
    luaL_setmetatable(L, DATABASE);
    lua_newtable(L);
    push_shared(L, db, SHARED_WEAK_KEYS);
    lua_setmetatable(L, -2);
    lua_setuservalue(L, -2);
    int rc = sqlite3_open(filename, &db->handle);
    if (rc == SQLITE_OK)
        return 1;
    lua_pushnil(L);
    lua_pushinteger(L, rc);
    lua_pushstring(L, db->handle ? sqlite3_errmsg(db->handle) : sqlite3_errstr(rc));
    sqlite3_close(db->handle);
    db->handle = nullptr;
    return 3;
}

static int lsqlite3_open(lua_State *L)
{
    return open_database(L, luaL_checkstring(L, 1));
}

static int lsqlite3_open_memory(lua_State *L)
{
    return open_database(L, ":memory:");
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

static const luaL_Reg module_functions[] = {
    {"open", lsqlite3_open},
    {"open_memory", lsqlite3_open_memory},
    {"complete", lsqlite3_complete},
    {"version", lsqlite3_version},
    {"lversion", lsqlite3_lversion},
    {nullptr, nullptr},
};

struct result_code {
    const char *name;
    int value;
};

static const result_code result_codes[] = {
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
    lua_createtable(L, 2, 0);
    lua_newtable(L);
    push_weak_mode(L, "v");
    lua_setmetatable(L, -2);
    lua_rawseti(L, -2, SHARED_CALLBACKS);
    push_weak_mode(L, "k");
    lua_rawseti(L, -2, SHARED_WEAK_KEYS);
    int shared = luaL_ref(L, LUA_REGISTRYINDEX);

    new_class(L, DATABASE, database_methods);
    new_class(L, STATEMENT, statement_methods);
    new_class(L, CONTEXT, context_methods);

    luaL_newlibtable(L, module_functions);
    lua_pushinteger(L, shared);
    luaL_setfuncs(L, module_functions, 1);
    for (const result_code &code : result_codes) {
        lua_pushinteger(L, code.value);
        lua_setfield(L, -2, code.name);
    }
    return 1;
}
