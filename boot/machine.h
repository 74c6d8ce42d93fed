// The door between the boot layer and the kernel: the state that interrupts
// share with the rest of the system, and the few machine operations that
// kernel code needs. The kernel build gets them from boot/; host tests link
// fakes instead, so kernel logic runs without an emulator.
#pragma once

#include <stdint.h>

#define SCANCODE_QUEUE_SIZE 8

extern "C" {

// Written by isr_dispatch (interrupt context); the scancode drain
// (host.cpp) also resets scancode_count, with interrupts disabled.
extern volatile uint64_t tick_count;
extern volatile uint32_t scancode_queue[SCANCODE_QUEUE_SIZE];
extern volatile uint32_t scancode_count;
extern volatile uint32_t last_interrupt;

// Physical address of the Multiboot2 boot information, saved by boot_entry.
extern uint64_t boot_info;

// First byte after .bss: the heap starts here.
extern char heap_start[];

void port_outb(uint16_t port, uint8_t value);
uint8_t port_inb(uint16_t port);
void port_outw(uint16_t port, uint16_t value);
uint16_t port_inw(uint16_t port);
void port_outl(uint16_t port, uint32_t value);
uint32_t port_inl(uint16_t port);

// The address at which a device reaches this memory (DMA). Paging maps the
// first 4 GiB one to one, so in the image it is the pointer itself.
uint64_t dma_address(const void *memory);

// The serial driver's receive interrupt (kernel/serial.cpp), which
// isr_dispatch runs for IRQ 4 before its end of interrupt.
void serial_interrupt(void);

// Magic breakpoint for emulators (xchg %bx,%bx); a no-op on hardware.
void debug_break(void);

void interrupts_disable(void);
void interrupts_enable(void);
// Sleeps until the next interrupt, with interrupts enabled.
void cpu_halt(void);
// One turn of a loop that polls a device.
void cpu_relax(void);
// Interrupts off and halted for good: for when nothing can go on.
[[noreturn]] void cpu_stop(void);
}
