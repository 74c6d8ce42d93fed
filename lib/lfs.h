// lfs: LuaFileSystem's interface (release 1.8.0) over the system's POSIX
// calls: dir, attributes, symlinkattributes, mkdir, rmdir, currentdir,
// chdir, touch, lock, unlock, link and setmode, with its results: on a
// failure nil, the C library's message and the error number. Preload it
// with luaL_requiref(L, "lfs", luaopen_lfs, 0).
//
// Where this binding differs from 1.8.0, on purpose: lock_dir is left out
// (it needs symbolic links, which the system's files do not have), and so is
// _COPYRIGHT.
#pragma once

struct lua_State;

extern "C" int luaopen_lfs(lua_State *L);
