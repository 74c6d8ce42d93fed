/* The thread pointer is the address of one static thread object, never an
 * FS base. musl's start-up, which would set FS through arch_prctl, never
 * runs here; and an FS base would not last anyway: the interrupt path
 * restores FS and GS from the selectors it saved, and loading a null
 * selector clears the base on Intel processors. errno, the current locale
 * and the cancellation state are therefore the fields of __static_thread
 * (src/thread/__static_thread.c), valid from the first instruction. */

extern hidden struct __pthread __static_thread;

static inline uintptr_t __get_tp()
{
	return (uintptr_t)&__static_thread;
}
