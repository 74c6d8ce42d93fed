// The only way down from musl: every system call is a plain function call.
#pragma once

#include "lua.hpp"

extern "C" {
long syscall_dispatch(long number, long a1, long a2, long a3, long a4, long a5, long a6);
// musl's cancellable calls; nothing is ever cancelled.
long syscall_dispatch_cp(long number, long a1, long a2, long a3, long a4, long a5, long a6);
}

// set_file_calls(t), a kernel routine: the bridge calls t's open, read,
// write, lseek, close, stat, unlink, rename and ftruncate from now on,
// whatever becomes of t or of the globals. Each must be a function.
int set_file_calls(lua_State *L);
