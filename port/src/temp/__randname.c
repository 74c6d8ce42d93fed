#include <time.h>
#include <stdint.h>

/* musl's name comes from the clock and stack addresses alone, which are the
 * same from one call to the next here (the clock moves by whole ticks, the
 * stack is the same one), so mkstemp's every retry met the name it had just
 * made and os.tmpname failed at its second call. A count of the calls makes
 * each name new. This assumes that a check for the template size has
 * already been made. */
char *__randname(char *template)
{
	static unsigned long calls;
	int i;
	struct timespec ts;
	unsigned long r;

	__clock_gettime(CLOCK_REALTIME, &ts);
	r = (ts.tv_nsec + ++calls)*65537 ^ (uintptr_t)&ts / 16 + (uintptr_t)template;
	for (i=0; i<6; i++, r>>=5)
		template[i] = 'A'+(r&15)+(r&16)*2;

	return template;
}
