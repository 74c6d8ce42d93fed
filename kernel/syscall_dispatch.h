// The only way down from musl: every system call is a plain function call.
#pragma once

extern "C" {
long syscall_dispatch(long number, long a1, long a2, long a3, long a4, long a5, long a6);
// musl's cancellable calls; nothing is ever cancelled.
long syscall_dispatch_cp(long number, long a1, long a2, long a3, long a4, long a5, long a6);
}
