// The disk as the main chunk sees it, through its routines table.
#pragma once

#include "lua.hpp"

// kernel.disk(): nil when the system has no disk; otherwise a table with
// the disk's bus ("virtio" or "ide"), its size in sectors and sector_size,
// and its operations:
//   read(first, count)   the count sectors from first, as one string
//   write(first, data)   data, a whole number of sectors, from first on
//   flush()              returns once all that was written is on the medium
// read gives its string, write and flush true; a failure gives nil, the
// message and the error number, as Lua's io library does ("Input/output
// error", 5 for the device; "Invalid argument", 22 for a request that is
// not whole sectors on the disk).
int disk_routine(lua_State *L);
