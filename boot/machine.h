// The door between the boot layer and the kernel: the state that interrupts
// share with the rest of the system, and the few machine operations that
// kernel code needs. The kernel build gets them from boot/; host tests link
// fakes instead, so kernel logic runs without an emulator.
#pragma once

#include <stdint.h>

// Room for what a few seconds of typing bring while Lua is busy elsewhere.
#define SCANCODE_QUEUE_SIZE 256

extern "C" {

// Written by isr_dispatch (interrupt context); the scancode drain
// (host.cpp) also lowers scancode_count, with interrupts disabled.
extern volatile uint64_t tick_count;
extern volatile uint32_t scancode_queue[SCANCODE_QUEUE_SIZE];
extern volatile uint32_t scancode_count;
extern volatile uint32_t last_interrupt;
// Non-zero once the keyboard interrupt saw Ctrl+C, until the userland takes
// it (kernel.take_interrupt); however much input waits, it is not lost.
extern volatile uint32_t interrupt_noted;

// What isr_common saved, from its last push up to the processor's frame:
// the stack at the call of isr_dispatch. Vectors without an error code
// carry 0 in its place.
struct interrupt_frame {
    uint64_t gs, fs;
    uint64_t r15, r14, r13, r12, r11, r10, r9, r8;
    uint64_t rsi, rdx, rcx, rbp, rbx, rax, rdi;
    uint64_t error_code;
    uint64_t rip, cs, rflags, rsp, ss;
};

// The one stack of the system (boot/entry.S), on which every frame lies.
extern char boot_stack[];
extern char boot_stack_top[];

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

// The kernel's panic (kernel/panic.cpp), which isr_dispatch runs for a
// processor exception: it shows the fault and waits for Ctrl+Alt+Del.
[[noreturn]] void panic(uint32_t vector, const interrupt_frame *frame);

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
// Halts with interrupts on, so that Ctrl+Alt+Del can reset the machine; on
// the machine it never returns (host fakes return, so tests go on).
void wait_for_reset(void);
// The address whose access faulted last (CR2).
uint64_t fault_address(void);
// Resets the machine: through the keyboard controller, and where that does
// nothing, by a triple fault.
[[noreturn]] void machine_reset(void);
}
