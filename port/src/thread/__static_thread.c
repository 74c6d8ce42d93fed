#include "pthread_impl.h"

/* The only thread, set up as __init_tp would set up the main thread but by
 * static initialisation, since no start-up code runs before the kernel's
 * first call into musl. Its id is 1, not 0: musl's mutexes read an owner
 * id of 0 as "unlocked". There is no thread-local storage, so no dtv. */
struct pthread __static_thread = {
	.self = &__static_thread,
	.prev = &__static_thread,
	.next = &__static_thread,
	.tid = 1,
	.detach_state = DT_JOINABLE,
	.robust_list.head = &__static_thread.robust_list.head,
	.locale = &libc.global_locale,
};
