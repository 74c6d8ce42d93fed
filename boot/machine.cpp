// The machine operations behind boot/machine.h, for the kernel build.
#include "machine.h"
#include "x86.h"
#include "x86_constants.h"

constexpr uint32_t PS2_RESET_POLLS = 1 << 16;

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

void wait_for_reset(void)
{
    for (;;)
        sti_hlt();
}

uint64_t fault_address(void) { return read_cr2(); }

void machine_reset(void)
{
    cli();
    // The controller takes a command only once its input buffer is empty;
    // one that never empties gets the triple fault alone.
    for (uint32_t polls = 0; polls < PS2_RESET_POLLS && (inb(PS2_STATUS) & PS2_STATUS_INPUT_FULL);
         polls++)
        ;
    outb(PS2_COMMAND, PS2_COMMAND_PULSE_RESET);
    triple_fault();
    for (;;)
        hlt();
}
}
