#include <fenv.h>
#include <features.h>

#include "x86_constants.h"

/* musl's assembly version keeps its scratch word below the stack pointer,
 * where an interrupt (taken on this stack) would overwrite it. The same
 * operations here get stack slots from the compiler. As there, exception
 * flags are kept in the SSE unit's MXCSR and the rounding mode is set in
 * both units. */

#define MXCSR_ROUNDING_SHIFT 3
#define MXCSR_ROUNDING_MASK (FE_TOWARDZERO << MXCSR_ROUNDING_SHIFT)
#define MXCSR_DEFAULT 0x1f80
#define X87_TAGS_EMPTY 0xffff

static unsigned get_mxcsr(void)
{
	unsigned mxcsr;
	__asm__ __volatile__ ("stmxcsr %0" : "=m"(mxcsr));
	return mxcsr;
}

static void set_mxcsr(unsigned mxcsr)
{
	__asm__ __volatile__ ("ldmxcsr %0" : : "m"(mxcsr));
}

static unsigned short get_x87_status(void)
{
	unsigned short status;
	__asm__ __volatile__ ("fnstsw %0" : "=a"(status));
	return status;
}

int feclearexcept(int mask)
{
	unsigned short status = get_x87_status();
	unsigned mxcsr;

	mask &= FE_ALL_EXCEPT;
	if (status & mask)
		__asm__ __volatile__ ("fnclex");
	/* fnclex clears every x87 flag: keep the unrequested ones in MXCSR */
	mxcsr = get_mxcsr() | (status & FE_ALL_EXCEPT);
	if (mxcsr & mask)
		set_mxcsr(mxcsr & ~mask);
	return 0;
}

int feraiseexcept(int mask)
{
	set_mxcsr(get_mxcsr() | (mask & FE_ALL_EXCEPT));
	return 0;
}

hidden int __fesetround(int r)
{
	unsigned short control;

	__asm__ __volatile__ ("fnstcw %0" : "=m"(control));
	control = (control & ~FE_TOWARDZERO) | r;
	__asm__ __volatile__ ("fldcw %0" : : "m"(control));
	set_mxcsr((get_mxcsr() & ~MXCSR_ROUNDING_MASK) | (r << MXCSR_ROUNDING_SHIFT));
	return 0;
}

int fegetround(void)
{
	return (get_mxcsr() >> MXCSR_ROUNDING_SHIFT) & FE_TOWARDZERO;
}

int fegetenv(fenv_t *envp)
{
	__asm__ __volatile__ ("fnstenv %0" : "=m"(*envp));
	envp->__mxcsr = get_mxcsr();
	return 0;
}

int fesetenv(const fenv_t *envp)
{
	static const fenv_t default_env = {
		.__control_word = X87_CONTROL_WORD,
		.__tags = X87_TAGS_EMPTY,
		.__mxcsr = MXCSR_DEFAULT,
	};

	if (envp == FE_DFL_ENV)
		envp = &default_env;
	__asm__ __volatile__ ("fldenv %0" : : "m"(*envp));
	set_mxcsr(envp->__mxcsr);
	return 0;
}

int fetestexcept(int mask)
{
	return (get_mxcsr() | get_x87_status()) & mask & FE_ALL_EXCEPT;
}
