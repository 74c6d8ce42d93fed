// lsqlite3: SQLite for Lua, with lsqlite3's interface.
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
#include "lsqlite3.h"

#include "lua.hpp"
#include "sqlite3.h"

// The lsqlite3 release whose interface this binding follows.
#define LSQLITE3_VERSION "0.9.5"

static const char DATABASE[] = "sqlite database";
static const char STATEMENT[] = "sqlite virtual machine";
static const char CONTEXT[] = "sqlite function context";

// Slots of the binding's shared table, held by its one registry reference.
// SQLite hands a callback back only its C address: SHARED_CALLBACKS maps
// that address to the callback object, weakly, since the database owns the
// objects. SHARED_WEAK_KEYS is the metatable of every database's table.
enum { SHARED_CALLBACKS = 1, SHARED_WEAK_KEYS };

// Slots of a callback object's user value.
enum { CALLBACK_FUNCTION = 1, CALLBACK_FINAL, CALLBACK_USER_DATA, CALLBACK_CONTEXTS };

// Slots of a function context's user value.
enum { CONTEXT_AGGREGATE_DATA = 1, CONTEXT_USER_DATA };

// One SQLite call that may call back into Lua. Callbacks run protected on
// `L`, the thread that made the call; the first error they raise stays on
// top of L's stack until the call returns, and later callbacks of the same
// call do nothing but let SQLite finish.
struct call_guard {
    lua_State *L;
    call_guard *outer;
    bool failed;
};

// A connection. Its user value holds its callbacks under their SQL names,
// and, as weak keys, its statements.
struct database {
    sqlite3 *handle;  // null once closed
    call_guard *active;  // the innermost call running inside SQLite
    int shared;  // registry reference of the shared table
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

// What a user function sees of SQLite's context. Valid only while SQLite
// is calling the function.
struct context {
    sqlite3_context *handle;
};

// Every callback pushes at most five values and pops them again, apart from
// the first error, which stays.
static const int CALLBACK_STACK_SLOTS = 8;

static void guard_enter(lua_State *L, database *db, call_guard *g)
{
    luaL_checkstack(L, CALLBACK_STACK_SLOTS, "too many nested SQLite calls");
    g->L = L;
    g->outer = db->active;
    g->failed = false;
    db->active = g;
}

// True if a callback failed; its error is then on top of the stack.
static bool guard_leave(database *db, call_guard *g)
{
    db->active = g->outer;
    return g->failed;
}

// Calls the function pushed below its `nargs` arguments on the guard's
// thread, protected. Only the first error is kept, for guard_leave.
static bool call_protected(call_guard *g, int nargs)
{
    if (lua_pcall(g->L, nargs, 0, 0) == LUA_OK)
        return true;
    if (g->failed)
        lua_pop(g->L, 1);
    g->failed = true;
    return false;
}

// The message SQLite records for a failed callback; the Lua error itself
// is what the caller sees.
static const char *failure_text(call_guard *g)
{
    if (lua_type(g->L, -1) == LUA_TSTRING)
        return lua_tostring(g->L, -1);
    return "error in Lua callback";
}

// --- Values ---------------------------------------------------------------

static void push_bytes(lua_State *L, const void *bytes, int length)
{
    if (bytes)
        lua_pushlstring(L, static_cast<const char *>(bytes), length);
    else
        lua_pushliteral(L, "");
}

// Integers and reals become numbers, text and blobs strings, NULL nil.
static void push_column(lua_State *L, sqlite3_stmt *h, int column)
{
    switch (sqlite3_column_type(h, column)) {
    case SQLITE_INTEGER:
        lua_pushnumber(L, static_cast<lua_Number>(sqlite3_column_int64(h, column)));
        break;
    case SQLITE_FLOAT:
        lua_pushnumber(L, sqlite3_column_double(h, column));
        break;
    case SQLITE_TEXT:
        push_bytes(L, sqlite3_column_text(h, column), sqlite3_column_bytes(h, column));
        break;
    case SQLITE_BLOB:
        push_bytes(L, sqlite3_column_blob(h, column), sqlite3_column_bytes(h, column));
        break;
    default:
        lua_pushnil(L);
    }
}

static void push_sql_value(lua_State *L, sqlite3_value *v)
{
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
        lua_pushnumber(L, static_cast<lua_Number>(sqlite3_value_int64(v)));
        break;
    case SQLITE_FLOAT:
        lua_pushnumber(L, sqlite3_value_double(v));
        break;
    case SQLITE_TEXT:
        push_bytes(L, sqlite3_value_text(v), sqlite3_value_bytes(v));
        break;
    case SQLITE_BLOB:
        push_bytes(L, sqlite3_value_blob(v), sqlite3_value_bytes(v));
        break;
    default:
        lua_pushnil(L);
    }
}

// Lua 5.2 numbers are doubles: an integral one that fits goes to SQLite
// as an integer, any other as a real.
static bool integral(lua_Number n, sqlite3_int64 *out)
{
    if (!(n >= -9223372036854775808.0 && n < 9223372036854775808.0))
        return false;
    sqlite3_int64 i = static_cast<sqlite3_int64>(n);
    if (static_cast<lua_Number>(i) != n)
        return false;
    *out = i;
    return true;
}

static const char VALUE_EXPECTED[] = "number, string, boolean or nil expected";

static int bind_value(lua_State *L, sqlite3_stmt *h, int parameter, int index)
{
    switch (lua_type(L, index)) {
    case LUA_TNUMBER: {
        lua_Number n = lua_tonumber(L, index);
        sqlite3_int64 i;
        if (integral(n, &i))
            return sqlite3_bind_int64(h, parameter, i);
        return sqlite3_bind_double(h, parameter, n);
    }
    case LUA_TSTRING: {
        size_t length;
        const char *text = lua_tolstring(L, index, &length);
        return sqlite3_bind_text64(h, parameter, text, length, SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case LUA_TBOOLEAN:
        return sqlite3_bind_int(h, parameter, lua_toboolean(L, index));
    case LUA_TNIL:
    case LUA_TNONE:
        return sqlite3_bind_null(h, parameter);
    default:
        return luaL_argerror(L, index, VALUE_EXPECTED);
    }
}

// --- Objects ----------------------------------------------------------------

// luaL_checkudata finds the metatable by its name, interning that string on
// every call. Each class's metatable is also kept under its name's address,
// so the common case is one raw lookup; a wrong argument still gets
// luaL_checkudata's usual error.
static void *check_object(lua_State *L, int index, const char *class_name)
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

static database *check_database(lua_State *L, int index)
{
    database *db = static_cast<database *>(check_object(L, index, DATABASE));
    if (!db->handle)
        luaL_argerror(L, index, "attempt to use closed sqlite database");
    return db;
}

static statement *check_statement(lua_State *L, int index)
{
    statement *st = static_cast<statement *>(check_object(L, index, STATEMENT));
    if (!st->handle)
        luaL_argerror(L, index, "attempt to use closed sqlite virtual machine");
    if (st->stepping)
        luaL_argerror(L, index, "sqlite virtual machine is running");
    return st;
}

static context *check_context(lua_State *L, int index)
{
    context *c = static_cast<context *>(check_object(L, index, CONTEXT));
    if (!c->handle)
        luaL_argerror(L, index, "attempt to use closed sqlite function context");
    return c;
}

static void push_shared(lua_State *L, database *db, int slot)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, db->shared);
    lua_rawgeti(L, -1, slot);
    lua_remove(L, -2);
}

// A new statement of the database at `db_index`, not yet prepared. It is
// Lua's before SQLite makes it, so that a Lua error at any later point
// leaves it to the garbage collector rather than lost.
static statement *push_statement(lua_State *L, int db_index, bool internal)
{
    database *db = static_cast<database *>(lua_touserdata(L, db_index));
    statement *st = static_cast<statement *>(lua_newuserdata(L, sizeof(statement)));
    st->handle = nullptr;
    st->db = db;
    st->stepping = false;
    st->internal = internal;
    luaL_setmetatable(L, STATEMENT);
    lua_createtable(L, 1, 0);
    lua_pushvalue(L, db_index);
    lua_rawseti(L, -2, 1);
    lua_setuservalue(L, -2);
    lua_getuservalue(L, db_index);
    lua_pushvalue(L, -2);
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    return st;
}

// Steps once. A callback's error is raised once SQLite has returned, with
// the statement reset so that it holds nothing and can run again.
static int step(lua_State *L, statement *st)
{
    call_guard g;
    guard_enter(L, st->db, &g);
    st->stepping = true;
    int rc = sqlite3_step(st->handle);
    if (g.failed)
        sqlite3_reset(st->handle);
    st->stepping = false;
    if (guard_leave(st->db, &g))
        lua_error(L);
    return rc;
}

// Resetting or finalizing may finish a half-run aggregate, whose final
// function is Lua: both run under a guard like a step.
static int reset(lua_State *L, statement *st)
{
    call_guard g;
    guard_enter(L, st->db, &g);
    int rc = sqlite3_reset(st->handle);
    if (guard_leave(st->db, &g))
        lua_error(L);
    return rc;
}

static int finalize(lua_State *L, statement *st, bool *failed)
{
    call_guard g;
    guard_enter(L, st->db, &g);
    int rc = sqlite3_finalize(st->handle);
    st->handle = nullptr;
    *failed = guard_leave(st->db, &g);
    return rc;
}

// Finalizes the database's statements (only the iterators' when
// `internal_only`) and, when `closing`, closes the connection. The
// statements are first gathered into a table of strong references: the
// weak set may lose them to a collection run by a callback meanwhile.
// True if a callback failed; its error is then on top of the stack.
static bool finalize_statements(lua_State *L, int db_index, bool internal_only, bool closing)
{
    database *db = static_cast<database *>(lua_touserdata(L, db_index));
    lua_newtable(L);
    int gathered = lua_gettop(L);
    int count = 0;
    lua_getuservalue(L, db_index);
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        lua_pop(L, 1);
        statement *st = static_cast<statement *>(luaL_testudata(L, -1, STATEMENT));
        if (st && st->handle && (st->internal || !internal_only)) {
            lua_pushvalue(L, -1);
            lua_rawseti(L, gathered, ++count);
        }
    }
    lua_pop(L, 1);
    call_guard g;
    guard_enter(L, db, &g);
    for (int i = 1; i <= count; i++) {
        lua_rawgeti(L, gathered, i);
        statement *st = static_cast<statement *>(lua_touserdata(L, -1));
        lua_pop(L, 1);
        sqlite3_finalize(st->handle);
        st->handle = nullptr;
    }
    if (closing) {
        sqlite3_close_v2(db->handle);
        db->handle = nullptr;
    }
    bool failed = guard_leave(db, &g);
    if (failed)
        lua_replace(L, gathered);
    else
        lua_pop(L, 1);
    return failed;
}

// Closes the connection after finalizing its statements, and lets its
// callbacks go.
static bool close_database(lua_State *L, int db_index)
{
    bool failed = finalize_statements(L, db_index, false, true);
    lua_pushnil(L);
    lua_setuservalue(L, db_index);
    return failed;
}

// --- Callbacks from SQLite --------------------------------------------------

static void push_callback_table(lua_State *L, callback *cb)
{
    push_shared(L, cb->db, SHARED_CALLBACKS);
    lua_rawgetp(L, -1, cb);
    lua_getuservalue(L, -1);
    lua_replace(L, -3);
    lua_pop(L, 1);
}

// A context object for one call, with the callback's user data.
static context *push_context(lua_State *L, int table_index)
{
    context *c = static_cast<context *>(lua_newuserdata(L, sizeof(context)));
    c->handle = nullptr;
    luaL_setmetatable(L, CONTEXT);
    lua_createtable(L, 2, 0);
    lua_rawgeti(L, table_index, CALLBACK_USER_DATA);
    lua_rawseti(L, -2, CONTEXT_USER_DATA);
    lua_setuservalue(L, -2);
    return c;
}

// One call of a user function, a step or a final of an aggregate.
struct function_call {
    callback *cb;
    sqlite3_context *ctx;
    int argc;
    sqlite3_value **argv;
    void *instance;  // the aggregate's running instance
    context *made;  // closed again when the call ends, however it ends
    bool skip;  // only forget the instance: an earlier callback failed
};

static void push_arguments(lua_State *L, function_call *fc)
{
    luaL_checkstack(L, fc->argc, "too many arguments");
    for (int i = 0; i < fc->argc; i++)
        push_sql_value(L, fc->argv[i]);
}

static int run_function(lua_State *L)
{
    function_call *fc = static_cast<function_call *>(lua_touserdata(L, 1));
    push_callback_table(L, fc->cb);
    lua_rawgeti(L, 2, CALLBACK_FUNCTION);
    fc->made = push_context(L, 2);
    fc->made->handle = fc->ctx;
    push_arguments(L, fc);
    lua_call(L, fc->argc + 1, 0);
    return 0;
}

// An aggregate's instance keeps one context object from its first step to
// its final, so that aggregate_data lasts.
static int run_aggregate_step(lua_State *L)
{
    function_call *fc = static_cast<function_call *>(lua_touserdata(L, 1));
    push_callback_table(L, fc->cb);
    lua_rawgeti(L, 2, CALLBACK_FUNCTION);
    lua_rawgeti(L, 2, CALLBACK_CONTEXTS);
    lua_rawgetp(L, 4, fc->instance);
    if (lua_isnil(L, 5)) {
        lua_pop(L, 1);
        push_context(L, 2);
        lua_pushvalue(L, 5);
        lua_rawsetp(L, 4, fc->instance);
    }
    lua_remove(L, 4);
    fc->made = static_cast<context *>(lua_touserdata(L, 4));
    fc->made->handle = fc->ctx;
    push_arguments(L, fc);
    lua_call(L, fc->argc + 1, 0);
    return 0;
}

static int run_aggregate_final(lua_State *L)
{
    function_call *fc = static_cast<function_call *>(lua_touserdata(L, 1));
    push_callback_table(L, fc->cb);
    lua_rawgeti(L, 2, CALLBACK_FINAL);
    lua_rawgeti(L, 2, CALLBACK_CONTEXTS);
    if (fc->instance) {
        lua_rawgetp(L, 4, fc->instance);
        lua_pushnil(L);
        lua_rawsetp(L, 4, fc->instance);
    } else {
        lua_pushnil(L);
    }
    if (fc->skip)
        return 0;
    if (lua_isnil(L, 5)) {
        lua_pop(L, 1);
        push_context(L, 2);
    }
    lua_remove(L, 4);
    fc->made = static_cast<context *>(lua_touserdata(L, 4));
    fc->made->handle = fc->ctx;
    lua_call(L, 1, 0);
    return 0;
}

static void call_function(function_call *fc, lua_CFunction run)
{
    call_guard *g = fc->cb->db->active;
    if (!g || (g->failed && !fc->skip)) {
        sqlite3_result_error(fc->ctx, "Lua callback not run", -1);
        return;
    }
    lua_pushcfunction(g->L, run);
    lua_pushlightuserdata(g->L, fc);
    bool done = call_protected(g, 1);
    if (fc->made)
        fc->made->handle = nullptr;
    if (!done && !fc->skip)
        sqlite3_result_error(fc->ctx, failure_text(g), -1);
}

static void function_callback(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    function_call fc = {static_cast<callback *>(sqlite3_user_data(ctx)), ctx, argc, argv,
                        nullptr, nullptr, false};
    call_function(&fc, run_function);
}

static void aggregate_step_callback(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    // One byte marks the instance; its address is what identifies it.
    void *instance = sqlite3_aggregate_context(ctx, 1);
    if (!instance) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    function_call fc = {static_cast<callback *>(sqlite3_user_data(ctx)), ctx, argc, argv,
                        instance, nullptr, false};
    call_function(&fc, run_aggregate_step);
}

// SQLite also calls this when it drops a half-run aggregate (a statement
// reset or finalized early), so the instance is always forgotten here.
static void aggregate_final_callback(sqlite3_context *ctx)
{
    callback *cb = static_cast<callback *>(sqlite3_user_data(ctx));
    call_guard *g = cb->db->active;
    function_call fc = {cb, ctx, 0, nullptr, sqlite3_aggregate_context(ctx, 0), nullptr,
                        g && g->failed};
    call_function(&fc, run_aggregate_final);
}

struct collation_call {
    callback *cb;
    int length_a;
    const void *a;
    int length_b;
    const void *b;
    int order;
};

static int run_collation(lua_State *L)
{
    collation_call *cc = static_cast<collation_call *>(lua_touserdata(L, 1));
    push_callback_table(L, cc->cb);
    lua_rawgeti(L, 2, CALLBACK_FUNCTION);
    push_bytes(L, cc->a, cc->length_a);
    push_bytes(L, cc->b, cc->length_b);
    lua_call(L, 2, 1);
    lua_Number order = lua_tonumber(L, -1);
    cc->order = order < 0 ? -1 : order > 0 ? 1 : 0;
    return 0;
}

// A comparison cannot report an error, so a failed one interrupts the
// statement; the comparisons that SQLite still makes return "equal".
static int collation_callback(void *data, int length_a, const void *a, int length_b,
                              const void *b)
{
    collation_call cc = {static_cast<callback *>(data), length_a, a, length_b, b, 0};
    call_guard *g = cc.cb->db->active;
    if (!g || g->failed)
        return 0;
    lua_pushcfunction(g->L, run_collation);
    lua_pushlightuserdata(g->L, &cc);
    if (!call_protected(g, 1))
        sqlite3_interrupt(cc.cb->db->handle);
    return cc.order;
}

// exec's row callback and its user value are exec's third and fourth
// arguments: its frame is the current one while SQLite runs.
enum { EXEC_FUNCTION = 3, EXEC_USER_VALUE };

struct exec_row {
    int columns;
    char **values;
    char **names;
    bool abort;
};

static int run_exec_row(lua_State *L)
{
    exec_row *row = static_cast<exec_row *>(lua_touserdata(L, 3));
    lua_pushinteger(L, row->columns);
    lua_createtable(L, row->columns, 0);
    lua_createtable(L, row->columns, 0);
    for (int i = 0; i < row->columns; i++) {
        if (row->values[i]) {
            lua_pushstring(L, row->values[i]);
            lua_rawseti(L, 5, i + 1);
        }
        lua_pushstring(L, row->names[i]);
        lua_rawseti(L, 6, i + 1);
    }
    lua_remove(L, 3);
    lua_call(L, 4, 1);
    row->abort = lua_tonumber(L, -1) != 0;
    return 0;
}

static int exec_callback(void *data, int columns, char **values, char **names)
{
    call_guard *g = static_cast<call_guard *>(data);
    exec_row row = {columns, values, names, false};
    lua_pushcfunction(g->L, run_exec_row);
    lua_pushvalue(g->L, EXEC_FUNCTION);
    lua_pushvalue(g->L, EXEC_USER_VALUE);
    lua_pushlightuserdata(g->L, &row);
    if (!call_protected(g, 3))
        return 1;
    return row.abort;
}

// --- Registering callbacks ------------------------------------------------

// A new callback object, findable from its address through the shared
// table.
static callback *push_callback(lua_State *L, database *db, int function, int final,
                               int user_data)
{
    callback *cb = static_cast<callback *>(lua_newuserdata(L, sizeof(callback)));
    cb->db = db;
    lua_createtable(L, 4, 0);
    lua_pushvalue(L, function);
    lua_rawseti(L, -2, CALLBACK_FUNCTION);
    if (final) {
        lua_pushvalue(L, final);
        lua_rawseti(L, -2, CALLBACK_FINAL);
        lua_newtable(L);
        lua_rawseti(L, -2, CALLBACK_CONTEXTS);
    }
    lua_pushvalue(L, user_data);
    lua_rawseti(L, -2, CALLBACK_USER_DATA);
    lua_setuservalue(L, -2);
    push_shared(L, db, SHARED_CALLBACKS);
    lua_pushvalue(L, -2);
    lua_rawsetp(L, -2, cb);
    lua_pop(L, 1);
    return cb;
}

// Pushes the key under which the database keeps a callback: SQL names are
// case-insensitive in ASCII.
static void push_callback_key(lua_State *L, const char *kind, const char *name)
{
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    luaL_addstring(&b, kind);
    for (const char *c = name; *c; c++)
        luaL_addchar(&b, *c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
    luaL_pushresult(&b);
}

// The database holds the callback (at the top, above its key) while SQLite
// may call it: stored before SQLite sees it, put back if SQLite refuses.
static int install_callback(lua_State *L, int install(database *, callback *, void *),
                            void *args)
{
    database *db = static_cast<database *>(lua_touserdata(L, 1));
    callback *cb = static_cast<callback *>(lua_touserdata(L, -1));
    int key = lua_gettop(L) - 1;
    lua_getuservalue(L, 1);
    lua_pushvalue(L, key);
    lua_rawget(L, -2);
    lua_pushvalue(L, key);
    lua_pushvalue(L, key + 1);
    lua_rawset(L, key + 2);
    int rc = install(db, cb, args);
    if (rc != SQLITE_OK) {
        lua_pushvalue(L, key);
        lua_pushvalue(L, key + 3);
        lua_rawset(L, key + 2);
    }
    lua_pushboolean(L, rc == SQLITE_OK);
    return 1;
}

struct function_spec {
    const char *name;
    int nargs;
    bool aggregate;
};

static int create_function(database *db, callback *cb, void *args)
{
    function_spec *f = static_cast<function_spec *>(args);
    if (f->aggregate)
        return sqlite3_create_function(db->handle, f->name, f->nargs, SQLITE_UTF8, cb, nullptr,
                                       aggregate_step_callback, aggregate_final_callback);
    return sqlite3_create_function(db->handle, f->name, f->nargs, SQLITE_UTF8, cb,
                                   function_callback, nullptr, nullptr);
}

static int register_function(lua_State *L, bool aggregate)
{
    database *db = check_database(L, 1);
    function_spec f = {luaL_checkstring(L, 2), static_cast<int>(luaL_checkinteger(L, 3)),
                       aggregate};
    luaL_checktype(L, 4, LUA_TFUNCTION);
    int final = aggregate ? 5 : 0;
    if (aggregate)
        luaL_checktype(L, 5, LUA_TFUNCTION);
    int user_data = aggregate ? 6 : 5;
    lua_settop(L, user_data);
    // Functions of one name but different argument counts are distinct.
    push_callback_key(L, "function ", f.name);
    lua_pushfstring(L, "/%d", f.nargs);
    lua_concat(L, 2);
    push_callback(L, db, 4, final, user_data);
    return install_callback(L, create_function, &f);
}

static int create_collation(database *db, callback *cb, void *args)
{
    return sqlite3_create_collation(db->handle, static_cast<const char *>(args), SQLITE_UTF8,
                                    cb, collation_callback);
}

// --- Database methods -------------------------------------------------------

static int db_isopen(lua_State *L)
{
    database *db = static_cast<database *>(check_object(L, 1, DATABASE));
    lua_pushboolean(L, db->handle != nullptr);
    return 1;
}

static int db_errcode(lua_State *L)
{
    lua_pushinteger(L, sqlite3_errcode(check_database(L, 1)->handle));
    return 1;
}

static int db_errmsg(lua_State *L)
{
    lua_pushstring(L, sqlite3_errmsg(check_database(L, 1)->handle));
    return 1;
}

static int db_changes(lua_State *L)
{
    lua_pushinteger(L, sqlite3_changes(check_database(L, 1)->handle));
    return 1;
}

static int db_total_changes(lua_State *L)
{
    lua_pushinteger(L, sqlite3_total_changes(check_database(L, 1)->handle));
    return 1;
}

static int db_last_insert_rowid(lua_State *L)
{
    sqlite3_int64 rowid = sqlite3_last_insert_rowid(check_database(L, 1)->handle);
    lua_pushnumber(L, static_cast<lua_Number>(rowid));
    return 1;
}

static int db_interrupt(lua_State *L)
{
    sqlite3_interrupt(check_database(L, 1)->handle);
    return 0;
}

static int db_busy_timeout(lua_State *L)
{
    database *db = check_database(L, 1);
    int ms = static_cast<int>(luaL_checkinteger(L, 2));
    lua_pushinteger(L, sqlite3_busy_timeout(db->handle, ms));
    return 1;
}

// exec(sql [, func [, udata]]) returns SQLite's result code; func(udata,
// ncols, values, names) sees each row as text, and a non-zero number
// returned by it aborts the statement.
static int db_exec(lua_State *L)
{
    database *db = check_database(L, 1);
    const char *sql = luaL_checkstring(L, 2);
    bool has_callback = !lua_isnoneornil(L, EXEC_FUNCTION);
    if (has_callback)
        luaL_checktype(L, EXEC_FUNCTION, LUA_TFUNCTION);
    lua_settop(L, EXEC_USER_VALUE);
    call_guard g;
    guard_enter(L, db, &g);
    int rc = sqlite3_exec(db->handle, sql, has_callback ? exec_callback : nullptr, &g, nullptr);
    if (guard_leave(db, &g))
        return lua_error(L);
    lua_pushinteger(L, rc);
    return 1;
}

// prepare(sql) returns the statement, or nil, the error code and the
// message. SQL with no statement in it (empty, or only a comment) is
// refused with MISUSE, since there is nothing a statement object could do.
static int db_prepare(lua_State *L)
{
    database *db = check_database(L, 1);
    const char *sql = luaL_checkstring(L, 2);
    statement *st = push_statement(L, 1, false);
    int rc = sqlite3_prepare_v2(db->handle, sql, -1, &st->handle, nullptr);
    if (rc == SQLITE_OK && st->handle)
        return 1;
    lua_pushnil(L);
    if (rc == SQLITE_OK) {
        lua_pushinteger(L, SQLITE_MISUSE);
        lua_pushliteral(L, "no SQL statement to prepare");
    } else {
        lua_pushinteger(L, rc);
        lua_pushstring(L, sqlite3_errmsg(db->handle));
    }
    return 3;
}

enum row_shape { NAMED, ARRAY, UNPACKED };

static void push_row(lua_State *L, sqlite3_stmt *h, row_shape shape)
{
    int columns = sqlite3_column_count(h);
    lua_createtable(L, shape == NAMED ? 0 : columns, shape == NAMED ? columns : 0);
    for (int i = 0; i < columns; i++) {
        if (shape == NAMED)
            lua_pushstring(L, sqlite3_column_name(h, i));
        push_column(L, h, i);
        if (shape == NAMED)
            lua_rawset(L, -3);
        else
            lua_rawseti(L, -2, i + 1);
    }
}

// The iterator over rows read in advance: upvalues are the rows, the
// number of rows handed out, and the width of a row to unpack (0 for a row
// handed out as one table).
static int next_row(lua_State *L)
{
    lua_Integer n = lua_tointeger(L, lua_upvalueindex(2)) + 1;
    lua_rawgeti(L, lua_upvalueindex(1), static_cast<int>(n));
    if (lua_isnil(L, -1))
        return 1;
    lua_pushinteger(L, n);
    lua_replace(L, lua_upvalueindex(2));
    int columns = static_cast<int>(lua_tointeger(L, lua_upvalueindex(3)));
    if (columns == 0)
        return 1;
    luaL_checkstack(L, columns, "too many columns");
    for (int i = 1; i <= columns; i++)
        lua_rawgeti(L, -i, i);
    return columns;
}

// The database's iterators read the whole result before the loop starts,
// and finalize their statement before handing out the first row: a loop
// left early then holds nothing on the database, and its body may change
// the tables it reads. An error in the SQL is raised here.
static int db_rows_of(lua_State *L, row_shape shape)
{
    database *db = check_database(L, 1);
    const char *sql = luaL_checkstring(L, 2);
    lua_settop(L, 2);
    statement *st = push_statement(L, 1, true);
    if (sqlite3_prepare_v2(db->handle, sql, -1, &st->handle, nullptr) != SQLITE_OK)
        return luaL_error(L, "%s", sqlite3_errmsg(db->handle));
    lua_newtable(L);
    int rc = SQLITE_DONE;
    int columns = 0;
    if (st->handle) {
        columns = sqlite3_column_count(st->handle);
        for (int n = 1; (rc = step(L, st)) == SQLITE_ROW; n++) {
            push_row(L, st->handle, shape);
            lua_rawseti(L, 4, n);
        }
        if (rc != SQLITE_DONE)
            lua_pushstring(L, sqlite3_errmsg(db->handle));
        bool failed;
        finalize(L, st, &failed);
        if (failed || rc != SQLITE_DONE)
            return lua_error(L);
    }
    lua_pushinteger(L, 0);
    lua_pushinteger(L, shape == UNPACKED ? columns : 0);
    lua_pushcclosure(L, next_row, 3);
    return 1;
}

static int db_nrows(lua_State *L)
{
    return db_rows_of(L, NAMED);
}

static int db_rows(lua_State *L)
{
    return db_rows_of(L, ARRAY);
}

static int db_urows(lua_State *L)
{
    return db_rows_of(L, UNPACKED);
}

static int db_create_function(lua_State *L)
{
    return register_function(L, false);
}

static int db_create_aggregate(lua_State *L)
{
    return register_function(L, true);
}

static int db_create_collation(lua_State *L)
{
    database *db = check_database(L, 1);
    const char *name = luaL_checkstring(L, 2);
    luaL_checktype(L, 3, LUA_TFUNCTION);
    lua_settop(L, 4);
    push_callback_key(L, "collation ", name);
    push_callback(L, db, 3, 0, 4);
    return install_callback(L, create_collation, const_cast<char *>(name));
}

// Neither close nor close_vm may pull a statement from under a running
// call, so both are refused inside a callback of the same database.
static void check_idle(lua_State *L, database *db)
{
    if (db->active)
        luaL_argerror(L, 1, "sqlite database is running a statement");
}

// close() finalizes every statement of the database and closes it;
// closing a closed database does nothing.
static int db_close(lua_State *L)
{
    database *db = static_cast<database *>(check_object(L, 1, DATABASE));
    if (db->handle) {
        check_idle(L, db);
        if (close_database(L, 1))
            return lua_error(L);
    }
    lua_pushinteger(L, SQLITE_OK);
    return 1;
}

// close_vm([temponly]) finalizes the statements not yet finalized; with
// temponly only those of the database's own iterators.
static int db_close_vm(lua_State *L)
{
    database *db = check_database(L, 1);
    check_idle(L, db);
    if (finalize_statements(L, 1, lua_toboolean(L, 2), false))
        return lua_error(L);
    return 0;
}

static int db_tostring(lua_State *L)
{
    database *db = static_cast<database *>(check_object(L, 1, DATABASE));
    if (db->handle)
        lua_pushfstring(L, "sqlite database (%p)", db);
    else
        lua_pushliteral(L, "sqlite database (closed)");
    return 1;
}

// A finalizer cannot report an error: a callback's is dropped.
static int db_gc(lua_State *L)
{
    database *db = static_cast<database *>(check_object(L, 1, DATABASE));
    if (db->handle)
        close_database(L, 1);
    return 0;
}

static const luaL_Reg database_methods[] = {
    {"exec", db_exec},
    {"nrows", db_nrows},
    {"rows", db_rows},
    {"urows", db_urows},
    {"prepare", db_prepare},
    {"close", db_close},
    {"close_vm", db_close_vm},
    {"isopen", db_isopen},
    {"errcode", db_errcode},
    {"error_code", db_errcode},
    {"errmsg", db_errmsg},
    {"error_message", db_errmsg},
    {"changes", db_changes},
    {"total_changes", db_total_changes},
    {"last_insert_rowid", db_last_insert_rowid},
    {"interrupt", db_interrupt},
    {"busy_timeout", db_busy_timeout},
    {"create_function", db_create_function},
    {"create_aggregate", db_create_aggregate},
    {"create_collation", db_create_collation},
    {"__tostring", db_tostring},
    {"__gc", db_gc},
    {nullptr, nullptr},
};

// --- Statement methods ------------------------------------------------------

static int stmt_isopen(lua_State *L)
{
    statement *st = static_cast<statement *>(check_object(L, 1, STATEMENT));
    lua_pushboolean(L, st->handle != nullptr);
    return 1;
}

static int stmt_step(lua_State *L)
{
    statement *st = check_statement(L, 1);
    lua_pushinteger(L, step(L, st));
    return 1;
}

static int stmt_reset(lua_State *L)
{
    statement *st = check_statement(L, 1);
    lua_pushinteger(L, reset(L, st));
    return 1;
}

// Finalizing a finalized statement does nothing.
static int stmt_finalize(lua_State *L)
{
    statement *st = static_cast<statement *>(check_object(L, 1, STATEMENT));
    if (!st->handle) {
        lua_pushinteger(L, SQLITE_OK);
        return 1;
    }
    check_statement(L, 1);
    bool failed;
    int rc = finalize(L, st, &failed);
    if (failed)
        return lua_error(L);
    lua_pushinteger(L, rc);
    return 1;
}

// Parameters are numbered from 1, as in SQL.
static int stmt_bind(lua_State *L)
{
    statement *st = check_statement(L, 1);
    int parameter = static_cast<int>(luaL_checkinteger(L, 2));
    lua_pushinteger(L, bind_value(L, st->handle, parameter, 3));
    return 1;
}

static int stmt_bind_blob(lua_State *L)
{
    statement *st = check_statement(L, 1);
    int parameter = static_cast<int>(luaL_checkinteger(L, 2));
    size_t length;
    const char *blob = luaL_checklstring(L, 3, &length);
    lua_pushinteger(L, sqlite3_bind_blob64(st->handle, parameter, blob, length,
                                           SQLITE_TRANSIENT));
    return 1;
}

static int stmt_bind_values(lua_State *L)
{
    statement *st = check_statement(L, 1);
    int given = lua_gettop(L) - 1;
    int wanted = sqlite3_bind_parameter_count(st->handle);
    if (given != wanted)
        return luaL_error(L, "incorrect number of parameters to bind (%d given, %d to bind)",
                          given, wanted);
    for (int i = 1; i <= given; i++) {
        int rc = bind_value(L, st->handle, i, i + 1);
        if (rc != SQLITE_OK) {
            lua_pushinteger(L, rc);
            return 1;
        }
    }
    lua_pushinteger(L, SQLITE_OK);
    return 1;
}

// Named parameters (:name, $name, @name) take t.name, or failing that the
// field under the full name; nameless ones (?) take t[n].
static int stmt_bind_names(lua_State *L)
{
    statement *st = check_statement(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    int count = sqlite3_bind_parameter_count(st->handle);
    for (int i = 1; i <= count; i++) {
        const char *name = sqlite3_bind_parameter_name(st->handle, i);
        if (name && name[0] != '?') {
            lua_getfield(L, 2, name + 1);
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                lua_getfield(L, 2, name);
            }
        } else {
            lua_rawgeti(L, 2, i);
        }
        int rc = bind_value(L, st->handle, i, -1);
        lua_pop(L, 1);
        if (rc != SQLITE_OK) {
            lua_pushinteger(L, rc);
            return 1;
        }
    }
    lua_pushinteger(L, SQLITE_OK);
    return 1;
}

static int stmt_bind_parameter_count(lua_State *L)
{
    lua_pushinteger(L, sqlite3_bind_parameter_count(check_statement(L, 1)->handle));
    return 1;
}

static int stmt_bind_parameter_name(lua_State *L)
{
    statement *st = check_statement(L, 1);
    int parameter = static_cast<int>(luaL_checkinteger(L, 2));
    lua_pushstring(L, sqlite3_bind_parameter_name(st->handle, parameter));
    return 1;
}

static int stmt_columns(lua_State *L)
{
    lua_pushinteger(L, sqlite3_column_count(check_statement(L, 1)->handle));
    return 1;
}

// Columns are numbered from 0, as lsqlite3 numbers them.
static int stmt_get_value(lua_State *L)
{
    statement *st = check_statement(L, 1);
    push_column(L, st->handle, static_cast<int>(luaL_checkinteger(L, 2)));
    return 1;
}

static int stmt_get_values(lua_State *L)
{
    push_row(L, check_statement(L, 1)->handle, ARRAY);
    return 1;
}

static int stmt_get_named_values(lua_State *L)
{
    push_row(L, check_statement(L, 1)->handle, NAMED);
    return 1;
}

static int stmt_get_uvalues(lua_State *L)
{
    sqlite3_stmt *h = check_statement(L, 1)->handle;
    int columns = sqlite3_column_count(h);
    luaL_checkstack(L, columns, "too many columns");
    for (int i = 0; i < columns; i++)
        push_column(L, h, i);
    return columns;
}

// Names, or the declared types (nil for a column that is an expression).
static const char *column_name(sqlite3_stmt *h, int column)
{
    return sqlite3_column_name(h, column);
}

static const char *column_type(sqlite3_stmt *h, int column)
{
    return sqlite3_column_decltype(h, column);
}

static int push_column_texts(lua_State *L, const char *text(sqlite3_stmt *, int), bool unpacked)
{
    sqlite3_stmt *h = check_statement(L, 1)->handle;
    int columns = sqlite3_column_count(h);
    if (unpacked)
        luaL_checkstack(L, columns, "too many columns");
    else
        lua_createtable(L, columns, 0);
    for (int i = 0; i < columns; i++) {
        lua_pushstring(L, text(h, i));
        if (!unpacked)
            lua_rawseti(L, -2, i + 1);
    }
    return unpacked ? columns : 1;
}

static int stmt_get_names(lua_State *L)
{
    return push_column_texts(L, column_name, false);
}

static int stmt_get_unames(lua_State *L)
{
    return push_column_texts(L, column_name, true);
}

static int stmt_get_types(lua_State *L)
{
    return push_column_texts(L, column_type, false);
}

// A statement's own iterators step it lazily and reset it at the end, so
// that it can be bound and run again; an error in the SQL is raised.
static int next_statement_row(lua_State *L, row_shape shape)
{
    statement *st = check_statement(L, 1);
    int rc = step(L, st);
    if (rc == SQLITE_DONE) {
        reset(L, st);
        return 0;
    }
    if (rc != SQLITE_ROW)
        return luaL_error(L, "%s", sqlite3_errmsg(st->db->handle));
    if (shape != UNPACKED) {
        push_row(L, st->handle, shape);
        return 1;
    }
    lua_settop(L, 1);
    return stmt_get_uvalues(L);
}

static int next_statement_nrow(lua_State *L)
{
    return next_statement_row(L, NAMED);
}

static int next_statement_arow(lua_State *L)
{
    return next_statement_row(L, ARRAY);
}

static int next_statement_urow(lua_State *L)
{
    return next_statement_row(L, UNPACKED);
}

static int statement_iterator(lua_State *L, lua_CFunction next)
{
    check_statement(L, 1);
    lua_pushcfunction(L, next);
    lua_pushvalue(L, 1);
    return 2;
}

static int stmt_nrows(lua_State *L)
{
    return statement_iterator(L, next_statement_nrow);
}

static int stmt_rows(lua_State *L)
{
    return statement_iterator(L, next_statement_arow);
}

static int stmt_urows(lua_State *L)
{
    return statement_iterator(L, next_statement_urow);
}

static int stmt_tostring(lua_State *L)
{
    statement *st = static_cast<statement *>(check_object(L, 1, STATEMENT));
    if (st->handle)
        lua_pushfstring(L, "sqlite virtual machine (%p)", st);
    else
        lua_pushliteral(L, "sqlite virtual machine (closed)");
    return 1;
}

static int stmt_gc(lua_State *L)
{
    statement *st = static_cast<statement *>(check_object(L, 1, STATEMENT));
    if (st->handle) {
        bool failed;
        finalize(L, st, &failed);
    }
    return 0;
}

static const luaL_Reg statement_methods[] = {
    {"step", stmt_step},
    {"reset", stmt_reset},
    {"finalize", stmt_finalize},
    {"isopen", stmt_isopen},
    {"bind", stmt_bind},
    {"bind_blob", stmt_bind_blob},
    {"bind_values", stmt_bind_values},
    {"bind_names", stmt_bind_names},
    {"bind_parameter_count", stmt_bind_parameter_count},
    {"bind_parameter_name", stmt_bind_parameter_name},
    {"get_value", stmt_get_value},
    {"get_values", stmt_get_values},
    {"get_named_values", stmt_get_named_values},
    {"get_names", stmt_get_names},
    {"get_types", stmt_get_types},
    {"get_uvalues", stmt_get_uvalues},
    {"get_unames", stmt_get_unames},
    {"columns", stmt_columns},
    {"nrows", stmt_nrows},
    {"rows", stmt_rows},
    {"urows", stmt_urows},
    {"__tostring", stmt_tostring},
    {"__gc", stmt_gc},
    {nullptr, nullptr},
};

// --- Function context methods ----------------------------------------------

// result(v) takes the SQL type from the Lua type, as bind does.
static int ctx_result(lua_State *L)
{
    sqlite3_context *h = check_context(L, 1)->handle;
    switch (lua_type(L, 2)) {
    case LUA_TNUMBER: {
        lua_Number n = lua_tonumber(L, 2);
        sqlite3_int64 i;
        if (integral(n, &i))
            sqlite3_result_int64(h, i);
        else
            sqlite3_result_double(h, n);
        break;
    }
    case LUA_TSTRING: {
        size_t length;
        const char *text = lua_tolstring(L, 2, &length);
        sqlite3_result_text64(h, text, length, SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
    case LUA_TBOOLEAN:
        sqlite3_result_int(h, lua_toboolean(L, 2));
        break;
    case LUA_TNIL:
    case LUA_TNONE:
        sqlite3_result_null(h);
        break;
    default:
        return luaL_argerror(L, 2, VALUE_EXPECTED);
    }
    return 0;
}

static int ctx_result_null(lua_State *L)
{
    sqlite3_result_null(check_context(L, 1)->handle);
    return 0;
}

static int ctx_result_number(lua_State *L)
{
    sqlite3_context *h = check_context(L, 1)->handle;
    sqlite3_result_double(h, luaL_checknumber(L, 2));
    return 0;
}

static int ctx_result_int(lua_State *L)
{
    sqlite3_context *h = check_context(L, 1)->handle;
    sqlite3_result_int64(h, static_cast<sqlite3_int64>(luaL_checknumber(L, 2)));
    return 0;
}

static int ctx_result_text(lua_State *L)
{
    sqlite3_context *h = check_context(L, 1)->handle;
    size_t length;
    const char *text = luaL_checklstring(L, 2, &length);
    sqlite3_result_text64(h, text, length, SQLITE_TRANSIENT, SQLITE_UTF8);
    return 0;
}

static int ctx_result_blob(lua_State *L)
{
    sqlite3_context *h = check_context(L, 1)->handle;
    size_t length;
    const char *blob = luaL_checklstring(L, 2, &length);
    sqlite3_result_blob64(h, blob, length, SQLITE_TRANSIENT);
    return 0;
}

static int ctx_result_error(lua_State *L)
{
    sqlite3_context *h = check_context(L, 1)->handle;
    size_t length;
    const char *message = luaL_checklstring(L, 2, &length);
    sqlite3_result_error(h, message, static_cast<int>(length));
    return 0;
}

static int ctx_user_data(lua_State *L)
{
    check_context(L, 1);
    lua_getuservalue(L, 1);
    lua_rawgeti(L, -1, CONTEXT_USER_DATA);
    return 1;
}

static int ctx_aggregate_data(lua_State *L)
{
    check_context(L, 1);
    lua_getuservalue(L, 1);
    lua_rawgeti(L, -1, CONTEXT_AGGREGATE_DATA);
    return 1;
}

static int ctx_set_aggregate_data(lua_State *L)
{
    check_context(L, 1);
    lua_settop(L, 2);
    lua_getuservalue(L, 1);
    lua_pushvalue(L, 2);
    lua_rawseti(L, -2, CONTEXT_AGGREGATE_DATA);
    return 0;
}

static int ctx_get_aggregate_count(lua_State *L)
{
    lua_pushinteger(L, sqlite3_aggregate_count(check_context(L, 1)->handle));
    return 1;
}

static int ctx_tostring(lua_State *L)
{
    context *c = static_cast<context *>(check_object(L, 1, CONTEXT));
    if (c->handle)
        lua_pushfstring(L, "sqlite function context (%p)", c);
    else
        lua_pushliteral(L, "sqlite function context (closed)");
    return 1;
}

static const luaL_Reg context_methods[] = {
    {"result", ctx_result},
    {"result_null", ctx_result_null},
    {"result_number", ctx_result_number},
    {"result_int", ctx_result_int},
    {"result_text", ctx_result_text},
    {"result_blob", ctx_result_blob},
    {"result_error", ctx_result_error},
    {"user_data", ctx_user_data},
    {"aggregate_data", ctx_aggregate_data},
    {"set_aggregate_data", ctx_set_aggregate_data},
    {"get_aggregate_count", ctx_get_aggregate_count},
    {"__tostring", ctx_tostring},
    {nullptr, nullptr},
};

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
