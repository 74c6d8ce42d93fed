/* The system-call primitive of this system. The kernel runs everything in
 * ring 0 and leaves the syscall instruction disabled: a system call is a
 * plain call of the kernel's syscall_dispatch with the Linux x86-64 number
 * and always six argument words, the unused ones 0 (musl's __scc has
 * already sign-extended 32-bit values). Cancellable calls enter through
 * syscall_dispatch_cp instead (src/thread/__syscall_cp.c). */

#define __SYSCALL_LL_E(x) (x)
#define __SYSCALL_LL_O(x) (x)

long syscall_dispatch(long, long, long, long, long, long, long);
long syscall_dispatch_cp(long, long, long, long, long, long, long);

static __inline long __syscall0(long n)
{
	return syscall_dispatch(n, 0, 0, 0, 0, 0, 0);
}

static __inline long __syscall1(long n, long a1)
{
	return syscall_dispatch(n, a1, 0, 0, 0, 0, 0);
}

static __inline long __syscall2(long n, long a1, long a2)
{
	return syscall_dispatch(n, a1, a2, 0, 0, 0, 0);
}

static __inline long __syscall3(long n, long a1, long a2, long a3)
{
	return syscall_dispatch(n, a1, a2, a3, 0, 0, 0);
}

static __inline long __syscall4(long n, long a1, long a2, long a3, long a4)
{
	return syscall_dispatch(n, a1, a2, a3, a4, 0, 0);
}

static __inline long __syscall5(long n, long a1, long a2, long a3, long a4, long a5)
{
	return syscall_dispatch(n, a1, a2, a3, a4, a5, 0);
}

static __inline long __syscall6(long n, long a1, long a2, long a3, long a4, long a5, long a6)
{
	return syscall_dispatch(n, a1, a2, a3, a4, a5, a6);
}

/* No VDSO_* symbols: there is no auxiliary vector to find a vDSO through,
 * so clock_gettime and sched_getcpu go straight to their system calls. */

#define IPC_64 0
