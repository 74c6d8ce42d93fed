// lsqlite3: SQLite for Lua, with lsqlite3's interface. What the binding's
// files share: the objects, the guard around calls into SQLite, and the
// helpers more than one object uses.
//
// Everything the binding keeps is Lua memory: databases, statements,
// registered callbacks and function contexts are full userdata, and the Lua
// values they need live in their user values. The C library's allocator is
// never asked (in the kernel it has no memory), and there is no C state, so
// any number of Lua states can use the binding side by side.
//
// SQLite calls back into Lua from deep inside its own frames. A Lua error
// must never unwind through them, so every callback runs under lua_pcall;
// its error waits on the Lua stack while SQLite is made to stop, and is
// raised again once SQLite has returned to us.
#pragma once

#include <stdint.h>

#include "../lsqlite3.h"
#include "lua.hpp"
#include "sqlite3.h"

// Class names, which are also the metatables' names and what tostring says.
extern const char DATABASE[];
extern const char STATEMENT[];
extern const char CONTEXT[];
extern const char BACKUP[];

// Slots of the binding's shared table, held by its one registry reference.
// SQLite hands a callback back only its C address: SHARED_CALLBACKS maps
// that address to the callback object, weakly, since the database owns the
// objects. SHARED_CONNECTIONS maps an open connection's address to its
// database object, also weakly. SHARED_WEAK_KEYS is the metatable of every
// database's table.
enum { SHARED_CALLBACKS = 1, SHARED_CONNECTIONS, SHARED_WEAK_KEYS };

// Slots of a callback object's user value.
enum { CALLBACK_FUNCTION = 1, CALLBACK_FINAL, CALLBACK_USER_DATA, CALLBACK_CONTEXTS };

// Slots of a function context's user value.
enum { CONTEXT_AGGREGATE_DATA = 1, CONTEXT_USER_DATA };

struct callback;

// One SQLite call that may call back into Lua. Callbacks run protected on
// `L`, the thread that made the call; the first error they raise stays on
// top of L's stack until the call returns, and later callbacks of the same
// call do nothing but let SQLite finish.
struct call_guard {
    lua_State *L;
    call_guard *outer;
    bool failed;
    bool ending;  // the kept error ends the program (lsqlite3.h)
};

// A connection. Its user value holds its callbacks and hooks under their
// names, and, as weak keys, its statements and backups.
struct database {
    sqlite3 *handle;  // null once closed
    call_guard *active;  // the innermost call running inside SQLite
    int shared;  // registry reference of the shared table
    int hooks_running;  // hooks of this database running now, nested
    callback *commit_hook;  // the program's, or null
    int busy_timeout_ms;  // how long busy_timeout waits for a lock
};

// A prepared statement. Its user value holds its database.
struct statement {
    sqlite3_stmt *handle;  // null once finalized
    database *db;
    bool stepping;  // inside sqlite3_step, so its own callbacks cannot touch it
    bool internal;  // made by an iterator of the database, not by prepare
};

// A function, aggregate or collation given to SQLite, which holds its
// address. Its user value holds the Lua functions.
struct callback {
    database *db;
};

// A backup between two databases. Its user value holds both, and each
// database holds it among its statements, as a weak key.
struct backup {
    sqlite3_backup *handle;  // null once finished
    database *target;
    database *source;
};

// What a user function sees of SQLite's context. Valid only while SQLite
// is calling the function.
struct context {
    sqlite3_context *handle;
};

// The guard (callbacks.cpp).
void guard_enter(lua_State *L, database *db, call_guard *g);
bool guard_leave(database *db, call_guard *g);
void check_no_hook(lua_State *L, database *db);

// Makes one SQLite call of `db`, given as a function of the guard, and
// raises a callback's error once SQLite has returned.
template <typename sqlite_call> int guarded_call(lua_State *L, database *db, sqlite_call call)
{
    check_no_hook(L, db);
    call_guard g;
    guard_enter(L, db, &g);
    int rc = call(g);
    if (guard_leave(db, &g))
        lua_error(L);
    return rc;
}

// Values (statement.cpp). Doubles from -INT64_BOUND up to, not including,
// INT64_BOUND (2^63) fit in an sqlite3_int64.
constexpr lua_Number INT64_BOUND = 9223372036854775808.0;
void push_bytes(lua_State *L, const void *bytes, int length);
bool integral(lua_Number n, sqlite3_int64 *out);
extern const char VALUE_EXPECTED[];

enum row_shape { NAMED, ARRAY, UNPACKED };
int push_row_iterator(lua_State *L, statement *st, int st_index, row_shape shape);

// Objects (module.cpp, database.cpp, statement.cpp).
void *check_object(lua_State *L, int index, const char *class_name);

// isopen(), for any object whose handle is null once it is closed.
template <typename object, const char *class_name> int object_isopen(lua_State *L)
{
    lua_pushboolean(L, static_cast<object *>(check_object(L, 1, class_name))->handle != nullptr);
    return 1;
}

// The object at `index`, which must still be open.
template <typename object, const char *class_name> object *check_open(lua_State *L, int index)
{
    object *o = static_cast<object *>(check_object(L, index, class_name));
    if (!o->handle)
        luaL_argerror(L, index, lua_pushfstring(L, "attempt to use closed %s", class_name));
    return o;
}

// tostring: the class and the object's address, or that it is closed.
template <typename object, const char *class_name> int object_tostring(lua_State *L)
{
    object *o = static_cast<object *>(check_object(L, 1, class_name));
    if (o->handle)
        lua_pushfstring(L, "%s (%p)", class_name, o);
    else
        lua_pushfstring(L, "%s (closed)", class_name);
    return 1;
}

void push_shared(lua_State *L, database *db, int slot);
database *check_database(lua_State *L, int index);
statement *push_statement(lua_State *L, int db_index, bool internal);
int prepare(lua_State *L, statement *st, const char *sql, size_t length, const char **tail);

// Registering callbacks (callbacks.cpp).
enum { EXEC_FUNCTION = 3, EXEC_USER_VALUE };
int exec_callback(void *data, int columns, char **values, char **names);
int register_function(lua_State *L, bool aggregate);
int register_collation(lua_State *L);

// Hooks and handlers, one of each kind per database (callbacks.cpp).
enum hook_kind { HOOK_TRACE, HOOK_PROGRESS, HOOK_BUSY, HOOK_UPDATE, HOOK_COMMIT, HOOK_ROLLBACK };
int set_hook(lua_State *L, hook_kind kind, int function, int interval);
void watch_commits(database *db);
void forget_hook(lua_State *L, int db_index, hook_kind kind);

// Each class's methods, in the order lsqlite3 lists them.
extern const luaL_Reg database_methods[];
extern const luaL_Reg statement_methods[];
extern const luaL_Reg context_methods[];
extern const luaL_Reg backup_methods[];

int lsqlite3_backup_init(lua_State *L);
