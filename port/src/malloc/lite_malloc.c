#include <stdlib.h>
#include "libc.h"

/* musl's bump allocator grows the program break or maps pages, and this
 * kernel has neither: malloc is the kernel heap's (kernel_heap/heap.c),
 * with no second allocator to fall back on. */

void *__libc_malloc(size_t n)
{
	return __libc_malloc_impl(n);
}

static void *default_malloc(size_t n)
{
	return __libc_malloc_impl(n);
}

weak_alias(default_malloc, malloc);
