// What the guest's interrupt handlers and boot code share with the kernel
// (boot/machine.h), as plain variables for the builds that run the kernel
// on this machine: the host tests' fake machine and the bench's. Each of
// those defines heap_start itself, at the size it needs.
#include "machine.h"

extern "C" {
volatile uint64_t tick_count;
volatile uint32_t scancode_queue[SCANCODE_QUEUE_SIZE];
volatile uint32_t scancode_count;
volatile uint32_t last_interrupt;
uint64_t boot_info;
}
