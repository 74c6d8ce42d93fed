// What the guest's interrupt handlers and boot code share with the kernel
// (boot/machine.h), as plain variables for the builds that run the kernel
// on this machine: the host tests' fake machine and the bench's. Each of
// those defines heap_start itself, at the size it needs.
#include "machine.h"
#include "panic_symbols.h"

extern "C" {
volatile uint64_t tick_count;
volatile uint32_t scancode_queue[SCANCODE_QUEUE_SIZE];
volatile uint32_t scancode_count;
volatile uint32_t last_interrupt;
volatile uint32_t interrupt_noted;
uint64_t boot_info;
// Frames on this machine lie on its own stack: the panic's backtrace walks
// only what a test hands it.
char boot_stack[1];
char boot_stack_top[1];
}

// Only images carry a symbol table: here it is empty.
extern "C" const panic_symbol panic_symbols[] = {{0, nullptr}};
extern "C" const uint32_t panic_symbol_count = 1;
