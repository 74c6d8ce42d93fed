/* The environment is fixed: no process start-up hands one over, and every
 * program sees these. The strings are never written: nothing reachable
 * from Lua, SQLite or the binding calls setenv or putenv. */
#include <unistd.h>

static char *fixed_environment[] = {
	"HOME=/",
	"PATH=/bin",
	"TMPDIR=/tmp",
	"LANG=C",
	"TERM=linux",
	0,
};

char **__environ = fixed_environment;
weak_alias(__environ, ___environ);
weak_alias(__environ, _environ);
weak_alias(__environ, environ);
