// Lua functions that SQLite calls: the guard that keeps their errors out of
// SQLite's frames, user functions, aggregates, collations, exec's row
// callback, the hooks and handlers, and the context object a function sees.
//
// An error in a user function or an aggregate becomes the SQL error of its
// statement, carrying the Lua message, as SQLite's own functions fail. An
// error in exec's row callback, a collation or a hook has no such place:
// it stops SQLite and is raised again once SQLite has returned, as is an
// error that ends the program (lsqlite3.h) from any callback.
#include "binding.h"

// Every callback pushes at most five values and pops them again, apart from
// the first error, which stays.
static const int CALLBACK_STACK_SLOTS = 8;

void guard_enter(lua_State *L, database *db, call_guard *g)
{
    luaL_checkstack(L, CALLBACK_STACK_SLOTS, "too many nested SQLite calls");
    g->L = L;
    g->outer = db->active;
    g->failed = false;
    g->ending = false;
    db->active = g;
}

// True if a callback failed; its error is then on top of the stack.
bool guard_leave(database *db, call_guard *g)
{
    db->active = g->outer;
    return g->failed;
}

static int test_ending(lua_State *L)
{
    bool ending = false;
    if (lua_getmetatable(L, 1)) {
        lua_getfield(L, LUA_REGISTRYINDEX, LSQLITE3_ENDING_ERRORS);
        ending = lua_rawequal(L, -1, -2);
    }
    lua_pushboolean(L, ending);
    return 1;
}

// Whether the error on top of L's stack ends the program (lsqlite3.h). The
// test runs protected, since it is made inside SQLite's frames.
static bool ending_error(lua_State *L)
{
    lua_pushcfunction(L, test_ending);
    lua_pushvalue(L, -2);
    bool ending = lua_pcall(L, 1, 1, 0) == LUA_OK && lua_toboolean(L, -1);
    lua_pop(L, 1);
    return ending;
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

// A database's hooks may not use the database: SQLite forbids changing the
// connection that is calling them.
void check_no_hook(lua_State *L, database *db)
{
    if (db->hooks_running)
        luaL_error(L, "sqlite database is running a hook");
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
// its final, so that aggregate_data lasts. Above the callback table (2) and
// the Lua function (3) stand the contexts table (4) and the instance's
// object or nil (5): a missing object is made, and kept in the table for
// the later calls when `keep`; the table goes, and the object, now at 4,
// serves this call.
static void use_instance_context(lua_State *L, function_call *fc, bool keep)
{
    if (lua_isnil(L, 5)) {
        lua_pop(L, 1);
        push_context(L, 2);
        if (keep) {
            lua_pushvalue(L, 5);
            lua_rawsetp(L, 4, fc->instance);
        }
    }
    lua_remove(L, 4);
    fc->made = static_cast<context *>(lua_touserdata(L, 4));
    fc->made->handle = fc->ctx;
}

static int run_aggregate_step(lua_State *L)
{
    function_call *fc = static_cast<function_call *>(lua_touserdata(L, 1));
    push_callback_table(L, fc->cb);
    lua_rawgeti(L, 2, CALLBACK_FUNCTION);
    lua_rawgeti(L, 2, CALLBACK_CONTEXTS);
    lua_rawgetp(L, 4, fc->instance);
    use_instance_context(L, fc, true);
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
    use_instance_context(L, fc, false);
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
    int status = lua_pcall(g->L, 1, 0, 0);
    if (fc->made)
        fc->made->handle = nullptr;
    if (status == LUA_OK)
        return;
    if (!fc->skip && ending_error(g->L)) {
        sqlite3_result_error(fc->ctx, "Lua callback ended its program", -1);
        g->failed = true;
        g->ending = true;
        return;
    }
    if (!fc->skip) {
        const char *message = lua_tostring(g->L, -1);
        sqlite3_result_error(fc->ctx, message ? message : "error in Lua function", -1);
    }
    lua_pop(g->L, 1);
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
// arguments (EXEC_FUNCTION, EXEC_USER_VALUE): its frame is the current one
// while SQLite runs.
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

int exec_callback(void *data, int columns, char **values, char **names)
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

int register_function(lua_State *L, bool aggregate)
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

// create_collation(name, func [, udata]): returns nothing, as lsqlite3
// 0.9.5 does, where the functions return whether SQLite took them.
int register_collation(lua_State *L)
{
    database *db = check_database(L, 1);
    const char *name = luaL_checkstring(L, 2);
    luaL_checktype(L, 3, LUA_TFUNCTION);
    lua_settop(L, 4);
    push_callback_key(L, "collation ", name);
    push_callback(L, db, 3, 0, 4);
    install_callback(L, create_collation, const_cast<char *>(name));
    return 0;
}

// --- Function context methods ----------------------------------------------

static context *check_context(lua_State *L, int index)
{
    return check_open<context, CONTEXT>(L, index);
}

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

// The number's integer part, all 64 bits of it; beyond them the nearest
// bound.
static sqlite3_int64 truncated(lua_Number n)
{
    if (n >= INT64_BOUND)
        return INT64_MAX;
    if (n <= -INT64_BOUND)
        return INT64_MIN;
    if (n != n)
        return 0;
    return static_cast<sqlite3_int64>(n);
}

static int ctx_result_int(lua_State *L)
{
    sqlite3_context *h = check_context(L, 1)->handle;
    sqlite3_result_int64(h, truncated(luaL_checknumber(L, 2)));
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

static int ctx_get_aggregate_data(lua_State *L)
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

static int ctx_aggregate_count(lua_State *L)
{
    lua_pushinteger(L, sqlite3_aggregate_count(check_context(L, 1)->handle));
    return 1;
}

const luaL_Reg context_methods[] = {
    {"user_data", ctx_user_data},
    {"get_aggregate_data", ctx_get_aggregate_data},
    {"set_aggregate_data", ctx_set_aggregate_data},
    {"aggregate_count", ctx_aggregate_count},
    {"result", ctx_result},
    {"result_null", ctx_result_null},
    {"result_number", ctx_result_number},
    {"result_double", ctx_result_number},
    {"result_int", ctx_result_int},
    {"result_text", ctx_result_text},
    {"result_blob", ctx_result_blob},
    {"result_error", ctx_result_error},
    {"__tostring", object_tostring<context, CONTEXT>},
    {nullptr, nullptr},
};

// --- Hooks and handlers -----------------------------------------------------

// Where the database keeps each hook's callback object.
static const char *const hook_keys[] = {
    "hook trace", "hook progress", "hook busy", "hook update", "hook commit", "hook rollback",
};

// One call of a hook: what it is told after its user data, and its answer.
struct hook_call {
    callback *cb;
    hook_kind kind;
    int number;  // update: the action code; busy: how often SQLite has asked
    const char *text;  // trace: the SQL; update: the database's name
    const char *table;  // update
    sqlite3_int64 rowid;  // update
    bool answer;  // progress: interrupt; busy: try again; commit: roll back
};

// Only nil, false and 0 let a long statement go on: a progress handler
// that answers anything else interrupts it.
static bool interrupts(lua_State *L, int index)
{
    if (lua_type(L, index) == LUA_TNUMBER)
        return lua_tonumber(L, index) != 0;
    return lua_toboolean(L, index);
}

static int run_hook(lua_State *L)
{
    hook_call *hc = static_cast<hook_call *>(lua_touserdata(L, 1));
    push_callback_table(L, hc->cb);
    lua_rawgeti(L, 2, CALLBACK_FUNCTION);
    lua_rawgeti(L, 2, CALLBACK_USER_DATA);
    int nargs = 1;
    switch (hc->kind) {
    case HOOK_TRACE:
        lua_pushstring(L, hc->text);
        nargs = 2;
        break;
    case HOOK_BUSY:
        lua_pushinteger(L, hc->number);
        nargs = 2;
        break;
    case HOOK_UPDATE:
        lua_pushinteger(L, hc->number);
        lua_pushstring(L, hc->text);
        lua_pushstring(L, hc->table);
        lua_pushnumber(L, static_cast<lua_Number>(hc->rowid));
        nargs = 5;
        break;
    default:
        break;
    }
    lua_call(L, nargs, 1);
    hc->answer = hc->kind == HOOK_PROGRESS ? interrupts(L, -1) : lua_toboolean(L, -1);
    return 0;
}

// True if the hook ran through; false if it failed or could not run
// because an earlier callback of the same call failed.
static bool call_hook(hook_call *hc)
{
    database *db = hc->cb->db;
    call_guard *g = db->active;
    if (!g || g->failed)
        return false;
    lua_pushcfunction(g->L, run_hook);
    lua_pushlightuserdata(g->L, hc);
    db->hooks_running++;
    bool done = call_protected(g, 1);
    db->hooks_running--;
    if (!done && ending_error(g->L)) {
        g->ending = true;
        sqlite3_interrupt(db->handle);
    }
    return done;
}

static void trace_callback(void *data, const char *sql)
{
    hook_call hc = {static_cast<callback *>(data), HOOK_TRACE, 0, sql, nullptr, 0, false};
    call_hook(&hc);
}

static int progress_callback(void *data)
{
    hook_call hc = {static_cast<callback *>(data), HOOK_PROGRESS, 0, nullptr, nullptr, 0, false};
    return !call_hook(&hc) || hc.answer;
}

static int busy_callback(void *data, int tries)
{
    hook_call hc = {static_cast<callback *>(data), HOOK_BUSY, tries, nullptr, nullptr, 0, false};
    return call_hook(&hc) && hc.answer;
}

// A failed update hook cannot undo the change it was told of: the change
// stands, and the error is raised once the step is over.
static void update_callback(void *data, int action, const char *db_name, const char *table,
                            sqlite3_int64 rowid)
{
    hook_call hc = {static_cast<callback *>(data), HOOK_UPDATE, action, db_name, table, rowid,
                    false};
    call_hook(&hc);
}

// Every connection has this commit hook. A commit in a call whose callback
// ended the program is rolled back: an update hook, say, cannot stop its
// statement. Otherwise the program's hook answers; a commit whose hook
// failed is rolled back, since its caller sees an error.
static int commit_callback(void *data)
{
    database *db = static_cast<database *>(data);
    if (db->active && db->active->ending)
        return 1;
    if (!db->commit_hook)
        return 0;
    hook_call hc = {db->commit_hook, HOOK_COMMIT, 0, nullptr, nullptr, 0, false};
    return !call_hook(&hc) || hc.answer;
}

void watch_commits(database *db)
{
    sqlite3_commit_hook(db->handle, commit_callback, db);
}

static void rollback_callback(void *data)
{
    hook_call hc = {static_cast<callback *>(data), HOOK_ROLLBACK, 0, nullptr, nullptr, 0, false};
    call_hook(&hc);
}

// Hands SQLite the hook's callback object, or takes it away when `cb` is
// null.
static void attach_hook(database *db, hook_kind kind, callback *cb, int interval)
{
    switch (kind) {
    case HOOK_TRACE:
        sqlite3_trace(db->handle, cb ? trace_callback : nullptr, cb);
        break;
    case HOOK_PROGRESS:
        sqlite3_progress_handler(db->handle, interval, cb ? progress_callback : nullptr, cb);
        break;
    case HOOK_BUSY:
        sqlite3_busy_handler(db->handle, cb ? busy_callback : nullptr, cb);
        break;
    case HOOK_UPDATE:
        sqlite3_update_hook(db->handle, cb ? update_callback : nullptr, cb);
        break;
    case HOOK_COMMIT:
        db->commit_hook = cb;
        break;
    case HOOK_ROLLBACK:
        sqlite3_rollback_hook(db->handle, cb ? rollback_callback : nullptr, cb);
        break;
    }
}

// Sets the database's hook of this kind to the function at `function` with
// the user data after it, or removes it when the function is nil. The
// database holds the callback object from before SQLite sees it until
// after SQLite has let it go.
int set_hook(lua_State *L, hook_kind kind, int function, int interval)
{
    database *db = check_database(L, 1);
    bool removing = lua_isnoneornil(L, function);
    if (!removing)
        luaL_checktype(L, function, LUA_TFUNCTION);
    lua_settop(L, function + 1);
    lua_getuservalue(L, 1);
    lua_pushstring(L, hook_keys[kind]);
    callback *cb = nullptr;
    if (removing)
        lua_pushnil(L);
    else
        cb = push_callback(L, db, function, 0, function + 1);
    lua_rawset(L, -3);
    attach_hook(db, kind, cb, interval);
    return 0;
}

// SQLite's busy timeout takes the busy handler's place.
void forget_hook(lua_State *L, int db_index, hook_kind kind)
{
    lua_getuservalue(L, db_index);
    lua_pushstring(L, hook_keys[kind]);
    lua_pushnil(L);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}
