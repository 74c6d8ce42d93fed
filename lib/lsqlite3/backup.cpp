// Online backups: copying the pages of one database into another while
// both stay open.
#include "binding.h"

static backup *check_backup(lua_State *L, int index)
{
    return check_open<backup, BACKUP>(L, index);
}

// Records the backup among the objects of the database at `db_index`, so
// that closing the database finishes the backup first.
static void attach_backup(lua_State *L, int db_index)
{
    lua_getuservalue(L, db_index);
    lua_pushvalue(L, -2);
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// backup_init(target, target_name, source, source_name) returns the
// backup, or nil, the error code and the message. The backup holds both
// databases, so neither is collected before it.
int lsqlite3_backup_init(lua_State *L)
{
    database *target = check_database(L, 1);
    const char *target_name = luaL_checkstring(L, 2);
    database *source = check_database(L, 3);
    const char *source_name = luaL_checkstring(L, 4);
    lua_settop(L, 4);
    backup *b = static_cast<backup *>(lua_newuserdata(L, sizeof(backup)));
    b->handle = nullptr;
    b->target = target;
    b->source = source;
    luaL_setmetatable(L, BACKUP);
    lua_createtable(L, 2, 0);
    lua_pushvalue(L, 1);
    lua_rawseti(L, -2, 1);
    lua_pushvalue(L, 3);
    lua_rawseti(L, -2, 2);
    lua_setuservalue(L, -2);
    attach_backup(L, 1);
    attach_backup(L, 3);
    b->handle = sqlite3_backup_init(target->handle, target_name, source->handle, source_name);
    if (b->handle)
        return 1;
    lua_pushnil(L);
    lua_pushinteger(L, sqlite3_errcode(target->handle));
    lua_pushstring(L, sqlite3_errmsg(target->handle));
    return 3;
}

// Copying may wait on a lock of either database and so call its busy
// handler: both databases run under one guard meanwhile. Copies `pages`
// pages, or finishes the backup when `finishing`.
static int backup_call(lua_State *L, backup *b, int pages, bool finishing)
{
    check_no_hook(L, b->target);
    check_no_hook(L, b->source);
    call_guard g;
    guard_enter(L, b->source, &g);
    call_guard *target_outer = b->target->active;
    b->target->active = &g;
    int rc;
    if (finishing) {
        rc = sqlite3_backup_finish(b->handle);
        b->handle = nullptr;
    } else {
        rc = sqlite3_backup_step(b->handle, pages);
    }
    b->target->active = target_outer;
    if (guard_leave(b->source, &g))
        lua_error(L);
    return rc;
}

// step(n) copies up to n pages, all of them when n is negative; it answers
// OK while pages remain, DONE after the last, or an error code.
static int backup_step(lua_State *L)
{
    backup *b = check_backup(L, 1);
    int pages = static_cast<int>(luaL_checkinteger(L, 2));
    lua_pushinteger(L, backup_call(L, b, pages, false));
    return 1;
}

// remaining() and pagecount(): pages still to copy, and in all.
template <int count(sqlite3_backup *)> static int backup_pages(lua_State *L)
{
    lua_pushinteger(L, count(check_backup(L, 1)->handle));
    return 1;
}

// finish() ends the backup and answers with its outcome; finishing a
// finished backup does nothing.
static int backup_finish(lua_State *L)
{
    backup *b = static_cast<backup *>(check_object(L, 1, BACKUP));
    lua_pushinteger(L, b->handle ? backup_call(L, b, 0, true) : SQLITE_OK);
    return 1;
}

static int backup_gc(lua_State *L)
{
    backup *b = static_cast<backup *>(check_object(L, 1, BACKUP));
    if (b->handle)
        sqlite3_backup_finish(b->handle);
    b->handle = nullptr;
    return 0;
}

const luaL_Reg backup_methods[] = {
    {"step", backup_step},
    {"remaining", backup_pages<sqlite3_backup_remaining>},
    {"pagecount", backup_pages<sqlite3_backup_pagecount>},
    {"finish", backup_finish},
    {"__gc", backup_gc},
    {nullptr, nullptr},
};
