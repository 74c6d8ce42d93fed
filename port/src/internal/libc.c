#include "libc.h"

/* __init_libc never runs, so nothing points auxv at a kernel-supplied
 * auxiliary vector; an empty one lets getauxval answer "no such entry"
 * instead of reading through a null pointer. */
static size_t no_auxv[2];

struct __libc __libc = {
	.auxv = no_auxv,
};

size_t __hwcap;
char *__progname=0, *__progname_full=0;

weak_alias(__progname, program_invocation_short_name);
weak_alias(__progname_full, program_invocation_name);
