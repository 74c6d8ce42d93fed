// The machine operations behind boot/machine.h, for the kernel build.
#include "machine.h"
#include "x86.h"
#include "x86_constants.h"

constexpr uint32_t PS2_RESET_POLLS = 1 << 16;

extern "C" {

void port_outb(uint16_t port, uint8_t value) { outb(port, value); }

uint8_t port_inb(uint16_t port) { return inb(port); }

void port_outw(uint16_t port, uint16_t value) { outw(port, value); }

uint16_t port_inw(uint16_t port) { return inw(port); }

void port_outl(uint16_t port, uint32_t value) { outl(port, value); }

uint32_t port_inl(uint16_t port) { return inl(port); }

uint64_t dma_address(const void *memory) { return (uintptr_t)memory; }

// Never inlined: debuggers put their breakpoint on this function.
__attribute__((noinline)) void debug_break(void) { magic_breakpoint(); }

void interrupts_disable(void) { cli(); }

void interrupts_enable(void) { sti(); }

void cpu_halt(void) { sti_hlt(); }

void cpu_relax(void) { pause(); }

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
