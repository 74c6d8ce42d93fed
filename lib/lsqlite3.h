// lsqlite3: SQLite for Lua, with the interface of lsqlite3 0.9.5: every
// name of its module, database, statement, function context and backup,
// with their arguments and results. Preload it with
// luaL_requiref(L, "lsqlite3", luaopen_lsqlite3, 0).
//
// Where this binding differs from 0.9.5, on purpose:
// - An error in exec's row callback, a collation or a hook is raised again
//   once SQLite has returned (0.9.5 drops it). An error in a user function
//   or aggregate is the statement's SQL error, as in 0.9.5, unless it ends
//   the program (below).
// - An integral number is bound and returned as an SQL integer, all 64
//   bits of it (0.9.5 on Lua 5.2 binds every number as a real).
// - A progress handler that answers 0 lets the statement go on, as
//   lsqlite3's manual says (0.9.5 interrupts it).
// - Hooks and handlers may not use their own database, which SQLite
//   forbids; close and close_vm are refused inside any callback of the
//   database.
// - open_ptr gives back the database object that owns the connection and
//   refuses any other pointer (0.9.5 wraps it in a second object, and both
//   close it).
// - Closing a database finishes its backups first; backup_init and prepare
//   answer a failure with nil, the error code and the message; prepare
//   refuses SQL without a statement with MISUSE.
// - The module table refuses every assignment, to existing fields too.
// - load_extension() always fails: SQLite is built without extensions.
#pragma once

struct lua_State;

// An error whose value has for metatable the table the registry holds
// under this name ends the program that called SQLite (os.exit, say): from
// any callback, a user function's too, it stops SQLite, which rolls back
// the statement it interrupts, and is raised again once SQLite has
// returned, never kept as a statement's SQL error.
inline constexpr char LSQLITE3_ENDING_ERRORS[] = "lsqlite3 ending errors";

extern "C" int luaopen_lsqlite3(lua_State *L);
