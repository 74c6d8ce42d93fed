#include <string.h>
#include <stdint.h>

/* Lua compares every string it interns with memcmp, so a byte loop shows in
 * everything Lua does. Equal 8-byte words are skipped a word at a time; the
 * first difference is then found byte by byte. Nothing beyond n is read. */
int memcmp(const void *vl, const void *vr, size_t n)
{
	const unsigned char *l = vl, *r = vr;
	for (; n >= 8; n -= 8, l += 8, r += 8) {
		uint64_t a, b;
		__builtin_memcpy(&a, l, 8);
		__builtin_memcpy(&b, r, 8);
		if (a != b) break;
	}
	for (; n && *l == *r; n--, l++, r++);
	return n ? *l - *r : 0;
}
