// The machine operations behind boot/machine.h, for the kernel build.
#include "machine.h"
#include "x86.h"

extern "C" {

void port_outb(uint16_t port, uint8_t value) { outb(port, value); }

uint8_t port_inb(uint16_t port) { return inb(port); }

// Never inlined: debuggers put their breakpoint on this function.
__attribute__((noinline)) void debug_break(void) { magic_breakpoint(); }

void interrupts_disable(void) { cli(); }

void interrupts_enable(void) { sti(); }

void cpu_halt(void) { sti_hlt(); }

// A non-maskable interrupt still wakes a halted processor: it halts again.
void cpu_stop(void)
{
    cli();
    for (;;)
        hlt();
}
}
