#include "pthread_impl.h"
#include "syscall.h"

/* Cancellable system calls go to the kernel's own entry for them. There is
 * one thread and no signal is ever delivered, so no cancellation can arrive
 * while such a call waits; a pending request takes effect only at
 * pthread_testcancel (src/thread/pthread_cancel.c). */
long (__syscall_cp)(syscall_arg_t nr,
                    syscall_arg_t u, syscall_arg_t v, syscall_arg_t w,
                    syscall_arg_t x, syscall_arg_t y, syscall_arg_t z)
{
	return syscall_dispatch_cp(nr, u, v, w, x, y, z);
}
