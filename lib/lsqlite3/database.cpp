// Connections: their methods, exec and the iterators over a query.
#include "binding.h"

#include <errno.h>
#include <time.h>

database *check_database(lua_State *L, int index)
{
    return check_open<database, DATABASE>(L, index);
}

// Finalizes the database's statements (only the iterators' when
// `internal_only`) and, when `closing`, finishes its backups and closes the
// connection. They are first gathered into a table of strong references:
// the weak set may lose them to a collection run by a callback meanwhile.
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
        backup *b = static_cast<backup *>(luaL_testudata(L, -1, BACKUP));
        if ((st && st->handle && (st->internal || !internal_only)) ||
            (b && b->handle && closing)) {
            lua_pushvalue(L, -1);
            lua_rawseti(L, gathered, ++count);
        }
    }
    lua_pop(L, 1);
    call_guard g;
    guard_enter(L, db, &g);
    for (int i = 1; i <= count; i++) {
        lua_rawgeti(L, gathered, i);
        statement *st = static_cast<statement *>(luaL_testudata(L, -1, STATEMENT));
        backup *b = static_cast<backup *>(luaL_testudata(L, -1, BACKUP));
        lua_pop(L, 1);
        if (st) {
            sqlite3_finalize(st->handle);
            st->handle = nullptr;
        } else {
            sqlite3_backup_finish(b->handle);
            b->handle = nullptr;
        }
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
    database *db = static_cast<database *>(lua_touserdata(L, db_index));
    push_shared(L, db, SHARED_CONNECTIONS);
    lua_pushnil(L);
    lua_rawsetp(L, -2, db->handle);
    lua_pop(L, 1);
    bool failed = finalize_statements(L, db_index, false, true);
    lua_pushnil(L);
    lua_setuservalue(L, db_index);
    return failed;
}

// --- Database methods -------------------------------------------------------

// errcode(), changes() and total_changes(): one number of the connection.
template <int get(sqlite3 *)> static int db_integer(lua_State *L)
{
    lua_pushinteger(L, get(check_database(L, 1)->handle));
    return 1;
}

static int db_errmsg(lua_State *L)
{
    lua_pushstring(L, sqlite3_errmsg(check_database(L, 1)->handle));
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

// SQLite's own busy timeout, in its steps: sleeps that grow from 1 ms to
// 100 ms until the time is up. A sleep that Ctrl+C cuts short (EINTR) ends
// the wait at once, so the statement gives SQLITE_BUSY rather than
// sleeping on, in C where nothing else can stop it, for the rest of its time.
static const int BUSY_DELAYS_MS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
static const int BUSY_STEPS = sizeof BUSY_DELAYS_MS / sizeof BUSY_DELAYS_MS[0];

static int busy_wait(void *data, int tries)
{
    int timeout = static_cast<database *>(data)->busy_timeout_ms;
    int64_t waited = 0;
    for (int i = 0; i < tries && i < BUSY_STEPS; i++)
        waited += BUSY_DELAYS_MS[i];
    if (tries > BUSY_STEPS)
        waited += static_cast<int64_t>(tries - BUSY_STEPS) * BUSY_DELAYS_MS[BUSY_STEPS - 1];
    int64_t delay = BUSY_DELAYS_MS[tries < BUSY_STEPS ? tries : BUSY_STEPS - 1];
    if (waited + delay > timeout)
        delay = timeout - waited;
    if (delay <= 0)
        return 0;
    struct timespec pause = {static_cast<time_t>(delay / 1000), static_cast<long>(delay % 1000) * 1000000};
    return nanosleep(&pause, nullptr) == 0 || errno != EINTR;
}

static int db_busy_timeout(lua_State *L)
{
    database *db = check_database(L, 1);
    int ms = static_cast<int>(luaL_checkinteger(L, 2));
    db->busy_timeout_ms = ms;
    lua_pushinteger(L, sqlite3_busy_handler(db->handle, ms > 0 ? busy_wait : nullptr, db));
    forget_hook(L, 1, HOOK_BUSY);
    return 1;
}

// The hooks and handlers take their function and its user data:
// - trace(func, udata): func(udata, sql) as each statement starts, with its
//   parameters' values in place;
// - busy_handler([func [, udata]]): func(udata, tries) answers whether to
//   try a locked database again;
// - update_hook(func, udata): func(udata, action, database, table, rowid)
//   after each row inserted, updated or deleted;
// - commit_hook(func, udata): func(udata) before each commit; a true answer
//   rolls it back instead;
// - rollback_hook(func, udata): func(udata) after each rollback.
template <hook_kind kind> static int db_hook(lua_State *L)
{
    return set_hook(L, kind, 2, 0);
}

// progress_handler(n, func, udata): func(udata) every n steps of SQLite's
// machine.
static int db_progress_handler(lua_State *L)
{
    int interval = static_cast<int>(luaL_checkinteger(L, 2));
    return set_hook(L, HOOK_PROGRESS, 3, interval);
}

// db_filename(name): the file of the attached database `name` ("main",
// "temp" or an attached one); "" for one in memory, nil for no such name.
static int db_db_filename(lua_State *L)
{
    database *db = check_database(L, 1);
    lua_pushstring(L, sqlite3_db_filename(db->handle, luaL_checkstring(L, 2)));
    return 1;
}

// load_extension() disables extension loading, which is never enabled:
// SQLite is built without it, so loading one always fails.
static int db_load_extension(lua_State *L)
{
    check_database(L, 1);
    if (lua_isnoneornil(L, 2)) {
        lua_pushboolean(L, 1);
        return 1;
    }
    luaL_checkstring(L, 2);
    lua_pushboolean(L, 0);
    lua_pushliteral(L, "extension loading is not built in");
    return 2;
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
    lua_pushinteger(L, guarded_call(L, db, [&](call_guard &g) {
        return sqlite3_exec(db->handle, sql, has_callback ? exec_callback : nullptr, &g, nullptr);
    }));
    return 1;
}

// prepare(sql) returns the statement and the SQL after its first
// statement, or nil, the error code and the message. SQL with no statement
// in it (empty, or only a comment) is refused with MISUSE, since there is
// nothing a statement object could do.
static int db_prepare(lua_State *L)
{
    database *db = check_database(L, 1);
    size_t length;
    const char *sql = luaL_checklstring(L, 2, &length);
    statement *st = push_statement(L, 1, false);
    const char *tail;
    int rc = prepare(L, st, sql, length, &tail);
    if (rc == SQLITE_OK && st->handle) {
        lua_pushlstring(L, tail, length - (tail - sql));
        return 2;
    }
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

// The database's iterators step a statement of their own row by row.
template <row_shape shape> static int db_rows(lua_State *L)
{
    database *db = check_database(L, 1);
    size_t length;
    const char *sql = luaL_checklstring(L, 2, &length);
    lua_settop(L, 2);
    statement *st = push_statement(L, 1, true);
    if (prepare(L, st, sql, length, nullptr) != SQLITE_OK)
        return luaL_error(L, "%s", sqlite3_errmsg(db->handle));
    return push_row_iterator(L, st, 3, shape);
}

// create_function(name, nargs, func [, udata]) and
// create_aggregate(name, nargs, step, final [, udata]).
template <bool aggregate> static int db_create_function(lua_State *L)
{
    return register_function(L, aggregate);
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

// The connection's address, for open_ptr.
static int db_get_ptr(lua_State *L)
{
    lua_pushlightuserdata(L, check_database(L, 1)->handle);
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

const luaL_Reg database_methods[] = {
    {"isopen", object_isopen<database, DATABASE>},
    {"last_insert_rowid", db_last_insert_rowid},
    {"changes", db_integer<sqlite3_changes>},
    {"total_changes", db_integer<sqlite3_total_changes>},
    {"errcode", db_integer<sqlite3_errcode>},
    {"error_code", db_integer<sqlite3_errcode>},
    {"errmsg", db_errmsg},
    {"error_message", db_errmsg},
    {"interrupt", db_interrupt},
    {"db_filename", db_db_filename},
    {"create_function", db_create_function<false>},
    {"create_aggregate", db_create_function<true>},
    {"create_collation", register_collation},
    {"load_extension", db_load_extension},
    {"trace", db_hook<HOOK_TRACE>},
    {"progress_handler", db_progress_handler},
    {"busy_timeout", db_busy_timeout},
    {"busy_handler", db_hook<HOOK_BUSY>},
    {"update_hook", db_hook<HOOK_UPDATE>},
    {"commit_hook", db_hook<HOOK_COMMIT>},
    {"rollback_hook", db_hook<HOOK_ROLLBACK>},
    {"prepare", db_prepare},
    {"rows", db_rows<ARRAY>},
    {"urows", db_rows<UNPACKED>},
    {"nrows", db_rows<NAMED>},
    {"exec", db_exec},
    {"execute", db_exec},
    {"close", db_close},
    {"close_vm", db_close_vm},
    {"get_ptr", db_get_ptr},
    {"__tostring", object_tostring<database, DATABASE>},
    {"__gc", db_gc},
    {nullptr, nullptr},
};

