// The store as the main chunk sees it, through its routines table.
#pragma once

#include "lua.hpp"

// kernel.open_store(open): a new connection to the store, made by open
// (lsqlite3's open, called with the store's name while the store's VFS is
// SQLite's default), with open's results; without a store, nil and the
// line that says why.
int open_store_routine(lua_State *L);

// kernel.store_note(): the line that start-up says of the disk, or nil
// when the disk held a store.
int store_note_routine(lua_State *L);
