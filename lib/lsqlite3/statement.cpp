// Prepared statements: values in and out, stepping, and the methods.
#include "binding.h"

// --- Values ---------------------------------------------------------------

void push_bytes(lua_State *L, const void *bytes, int length)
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

// Lua 5.2 numbers are doubles: an integral one that fits goes to SQLite
// as an integer, any other as a real.
bool integral(lua_Number n, sqlite3_int64 *out)
{
    if (!(n >= -INT64_BOUND && n < INT64_BOUND))
        return false;
    sqlite3_int64 i = static_cast<sqlite3_int64>(n);
    if (static_cast<lua_Number>(i) != n)
        return false;
    *out = i;
    return true;
}

const char VALUE_EXPECTED[] = "number, string, boolean or nil expected";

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

static statement *check_statement(lua_State *L, int index)
{
    statement *st = check_open<statement, STATEMENT>(L, index);
    if (st->stepping)
        luaL_argerror(L, index, "sqlite virtual machine is running");
    return st;
}

// A new statement of the database at `db_index`, not yet prepared. It is
// Lua's before SQLite makes it, so that a Lua error at any later point
// leaves it to the garbage collector rather than lost.
statement *push_statement(lua_State *L, int db_index, bool internal)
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

// Prepares the first statement of the SQL into `st`; `tail`, when asked
// for, gets what follows it. Preparing may wait on a lock and so call the
// busy handler.
int prepare(lua_State *L, statement *st, const char *sql, size_t length, const char **tail)
{
    return guarded_call(L, st->db, [&](call_guard &) {
        return sqlite3_prepare_v2(st->db->handle, sql, static_cast<int>(length), &st->handle, tail);
    });
}

// Steps once. A callback's error is raised once SQLite has returned, with
// the statement reset so that it holds nothing and can run again.
static int step(lua_State *L, statement *st)
{
    return guarded_call(L, st->db, [st](call_guard &g) {
        st->stepping = true;
        int rc = sqlite3_step(st->handle);
        if (g.failed)
            sqlite3_reset(st->handle);
        st->stepping = false;
        return rc;
    });
}

// Resetting or finalizing may finish a half-run aggregate, whose final
// function is Lua: both run under a guard like a step.
static int reset(lua_State *L, statement *st)
{
    return guarded_call(L, st->db, [st](call_guard &) { return sqlite3_reset(st->handle); });
}

// The statement is closed whatever SQLite answers.
static int finalize(lua_State *L, statement *st)
{
    return guarded_call(L, st->db, [st](call_guard &) {
        int rc = sqlite3_finalize(st->handle);
        st->handle = nullptr;
        return rc;
    });
}

// Pushes the current row, as one table or as the values themselves, and
// answers how many values that is.
static int push_row(lua_State *L, sqlite3_stmt *h, row_shape shape)
{
    int columns = sqlite3_column_count(h);
    if (shape == UNPACKED) {
        luaL_checkstack(L, columns, "too many columns");
        for (int i = 0; i < columns; i++)
            push_column(L, h, i);
        return columns;
    }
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
    return 1;
}

// --- Statement methods ------------------------------------------------------

// step() and reset() answer SQLite's result code.
template <int act(lua_State *, statement *)> static int stmt_act(lua_State *L)
{
    lua_pushinteger(L, act(L, check_statement(L, 1)));
    return 1;
}

// Finalizing a finalized statement does nothing.
static int stmt_finalize(lua_State *L)
{
    statement *st = static_cast<statement *>(check_object(L, 1, STATEMENT));
    lua_pushinteger(L, st->handle ? finalize(L, check_statement(L, 1)) : SQLITE_OK);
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

// bind_parameter_count() and columns().
template <int count(sqlite3_stmt *)> static int stmt_count(lua_State *L)
{
    lua_pushinteger(L, count(check_statement(L, 1)->handle));
    return 1;
}

static int stmt_bind_parameter_name(lua_State *L)
{
    statement *st = check_statement(L, 1);
    int parameter = static_cast<int>(luaL_checkinteger(L, 2));
    lua_pushstring(L, sqlite3_bind_parameter_name(st->handle, parameter));
    return 1;
}

// Columns are numbered from 0, as lsqlite3 numbers them.
static int check_column(lua_State *L, statement *st, int index)
{
    lua_Integer column = luaL_checkinteger(L, index);
    int columns = sqlite3_column_count(st->handle);
    if (column < 0 || column >= columns)
        luaL_error(L, "index out of range [0..%d]", columns - 1);
    return static_cast<int>(column);
}

static int stmt_get_value(lua_State *L)
{
    statement *st = check_statement(L, 1);
    push_column(L, st->handle, check_column(L, st, 2));
    return 1;
}

// get_values(), get_named_values() and get_uvalues().
template <row_shape shape> static int stmt_get_row(lua_State *L)
{
    return push_row(L, check_statement(L, 1)->handle, shape);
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

// get_names(), get_unames(), get_types() and get_utypes(): the text of
// each column, in a table or as values.
template <const char *text(sqlite3_stmt *, int), bool unpacked>
static int stmt_column_texts(lua_State *L)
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

// get_name(n) and get_type(n).
template <const char *text(sqlite3_stmt *, int)> static int stmt_column_text(lua_State *L)
{
    statement *st = check_statement(L, 1);
    lua_pushstring(L, text(st->handle, check_column(L, st, 2)));
    return 1;
}

// Declared types by column name; an expression's column has none.
static int stmt_get_named_types(lua_State *L)
{
    sqlite3_stmt *h = check_statement(L, 1)->handle;
    int columns = sqlite3_column_count(h);
    lua_createtable(L, 0, columns);
    for (int i = 0; i < columns; i++) {
        lua_pushstring(L, column_name(h, i));
        lua_pushstring(L, column_type(h, i));
        lua_rawset(L, -3);
    }
    return 1;
}

static int stmt_last_insert_rowid(lua_State *L)
{
    statement *st = check_statement(L, 1);
    lua_pushnumber(L, static_cast<lua_Number>(sqlite3_last_insert_rowid(st->db->handle)));
    return 1;
}

// One turn of a loop over a statement's rows; an error in the SQL is
// raised. A statement's own iterators reset it after the last row, so that
// it can be bound and run again. The database's iterators finalize theirs
// after the last row or an error; a loop left early holds its statement
// until the collector or db:close() finalizes it.
template <row_shape shape> static int next_row(lua_State *L)
{
    statement *st = check_statement(L, 1);
    int rc = step(L, st);
    if (rc == SQLITE_ROW)
        return push_row(L, st->handle, shape);
    if (st->internal)
        finalize(L, st);
    else if (rc == SQLITE_DONE)
        reset(L, st);
    if (rc != SQLITE_DONE)
        return luaL_error(L, "%s", sqlite3_errmsg(st->db->handle));
    return 0;
}

// SQL without a statement has no rows.
static int no_rows(lua_State *)
{
    return 0;
}

// The generic for's function and state for a loop over the statement's
// rows in the given shape.
int push_row_iterator(lua_State *L, statement *st, int st_index, row_shape shape)
{
    static const lua_CFunction next[] = {next_row<NAMED>, next_row<ARRAY>, next_row<UNPACKED>};
    lua_pushcfunction(L, st->handle ? next[shape] : no_rows);
    lua_pushvalue(L, st_index);
    return 2;
}

// nrows(), rows() and urows().
template <row_shape shape> static int stmt_rows(lua_State *L)
{
    return push_row_iterator(L, check_statement(L, 1), 1, shape);
}

// A finalizer cannot raise: a callback's error is left on the stack.
static int stmt_gc(lua_State *L)
{
    statement *st = static_cast<statement *>(check_object(L, 1, STATEMENT));
    if (st->handle) {
        call_guard g;
        guard_enter(L, st->db, &g);
        sqlite3_finalize(st->handle);
        st->handle = nullptr;
        guard_leave(st->db, &g);
    }
    return 0;
}

const luaL_Reg statement_methods[] = {
    {"isopen", object_isopen<statement, STATEMENT>},
    {"step", stmt_act<step>},
    {"reset", stmt_act<reset>},
    {"finalize", stmt_finalize},
    {"columns", stmt_count<sqlite3_column_count>},
    {"bind", stmt_bind},
    {"bind_values", stmt_bind_values},
    {"bind_names", stmt_bind_names},
    {"bind_blob", stmt_bind_blob},
    {"bind_parameter_count", stmt_count<sqlite3_bind_parameter_count>},
    {"bind_parameter_name", stmt_bind_parameter_name},
    {"get_value", stmt_get_value},
    {"get_values", stmt_get_row<ARRAY>},
    {"get_name", stmt_column_text<column_name>},
    {"get_names", stmt_column_texts<column_name, false>},
    {"get_type", stmt_column_text<column_type>},
    {"get_types", stmt_column_texts<column_type, false>},
    {"get_uvalues", stmt_get_row<UNPACKED>},
    {"get_unames", stmt_column_texts<column_name, true>},
    {"get_utypes", stmt_column_texts<column_type, true>},
    {"get_named_values", stmt_get_row<NAMED>},
    {"get_named_types", stmt_get_named_types},
    {"rows", stmt_rows<ARRAY>},
    {"urows", stmt_rows<UNPACKED>},
    {"nrows", stmt_rows<NAMED>},
    {"last_insert_rowid", stmt_last_insert_rowid},
    // The older names that lsqlite3 keeps.
    {"idata", stmt_get_row<ARRAY>},
    {"inames", stmt_column_texts<column_name, false>},
    {"itypes", stmt_column_texts<column_type, false>},
    {"data", stmt_get_row<NAMED>},
    {"type", stmt_get_named_types},
    {"__tostring", object_tostring<statement, STATEMENT>},
    {"__gc", stmt_gc},
    {nullptr, nullptr},
};

