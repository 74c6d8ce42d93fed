#include <stdlib.h>
#include <stdint.h>
#include <errno.h>
#include <malloc.h>

/* malloc and its family over SQLite's allocator, which manages the kernel's
 * one heap (memsys5, a buddy allocator with 64-byte blocks at least), so that
 * Lua, SQLite and musl's own streams share every free byte. The kernel
 * configures that heap before anything allocates; nothing here may run
 * earlier, or SQLite would initialise over this very malloc. */

void *sqlite3_malloc64(unsigned long long);
void *sqlite3_realloc64(void *, unsigned long long);
void sqlite3_free(void *);
unsigned long long sqlite3_msize(void *);

/* The smallest buddy block: every block starts at a multiple of it, more
 * than the 16 bytes that the x86-64 ABI asks of malloc. */
#define MIN_BLOCK_ALIGNMENT 64

/* SQLite answers a request of 0 bytes with a null pointer; C asks for a
 * block that can be freed. */
static unsigned long long request(size_t n)
{
	return n ? n : 1;
}

static void *checked(void *p)
{
	if (!p) errno = ENOMEM;
	return p;
}

void *__libc_malloc_impl(size_t n)
{
	return checked(sqlite3_malloc64(request(n)));
}

void *__libc_realloc(void *p, size_t n)
{
	return checked(sqlite3_realloc64(p, request(n)));
}

void __libc_free(void *p)
{
	sqlite3_free(p);
}

size_t malloc_usable_size(void *p)
{
	return sqlite3_msize(p);
}

/* A buddy block lies at a multiple of its own size from the heap start,
 * which is page-aligned (the linker script asserts it), so a block of at
 * least align bytes is aligned for any align up to a page; larger ones are
 * checked. */
void *aligned_alloc(size_t align, size_t len)
{
	if (!align || (align & (align - 1))) {
		errno = EINVAL;
		return 0;
	}
	if (align <= MIN_BLOCK_ALIGNMENT)
		return __libc_malloc_impl(len);
	void *p = __libc_malloc_impl(len > align ? len : align);
	if (p && (uintptr_t)p % align) {
		__libc_free(p);
		errno = ENOMEM;
		return 0;
	}
	return p;
}
