// isr_dispatch: every vector arrives here from isr_common, with interrupts
// disabled. The timer counts ticks, the keyboard queues its raw bytes and
// the serial driver takes what COM1 received; nothing here touches Lua,
// the heap or an x87/SSE register (this file is built with general-purpose
// registers only, since the entry path saves no floating-point state).
#include "machine.h"
#include "x86.h"
#include "x86_constants.h"

extern "C" {

volatile uint64_t tick_count;
volatile uint32_t scancode_queue[SCANCODE_QUEUE_SIZE];
volatile uint32_t scancode_count;
volatile uint32_t last_interrupt;

// A controller raises IRQ 7 (or 15) without setting its in-service bit when
// the request went away before it was acknowledged. Such an interrupt must
// not get an end of interrupt from that controller, and must not stop the
// machine: it can happen on healthy hardware.
static bool is_spurious(uint16_t pic_command)
{
    outb(pic_command, PIC_READ_ISR);
    return (inb(pic_command) & PIC_IRQ7_IN_SERVICE) == 0;
}

[[noreturn]] static void stop_machine(void)
{
    debug_break();
    for (;;)
        hlt();
}

void isr_dispatch(uint32_t vector)
{
    last_interrupt = vector;
    switch (vector) {
    case VECTOR_GENERAL_PROTECTION:
    case VECTOR_PAGE_FAULT:
        // Returning retries the faulting instruction.
        debug_break();
        return;
    case VECTOR_TIMER:
        __atomic_add_fetch(&tick_count, 1, __ATOMIC_RELAXED);
        outb(PIC1_COMMAND, PIC_EOI);
        return;
    case VECTOR_KEYBOARD: {
        // Always read, so the controller's output buffer empties even when
        // the queue is full and the byte is dropped.
        uint8_t byte = inb(PS2_DATA);
        if (scancode_count < SCANCODE_QUEUE_SIZE) {
            scancode_queue[scancode_count] = byte;
            scancode_count = scancode_count + 1;
        }
        outb(PIC1_COMMAND, PIC_EOI);
        return;
    }
    case VECTOR_COM1:
        serial_interrupt();
        outb(PIC1_COMMAND, PIC_EOI);
        return;
    case VECTOR_PS2_AUX:
        inb(PS2_DATA);
        outb(PIC2_COMMAND, PIC_EOI);
        outb(PIC1_COMMAND, PIC_EOI);
        return;
    case VECTOR_MASTER_SPURIOUS:
        if (is_spurious(PIC1_COMMAND))
            return;
        stop_machine();
    case VECTOR_SLAVE_SPURIOUS:
        if (is_spurious(PIC2_COMMAND)) {
            // The master did see the cascade line raised.
            outb(PIC1_COMMAND, PIC_EOI);
            return;
        }
        stop_machine();
    default:
        // Nothing expects this vector: stop with interrupts disabled and the
        // vector in last_interrupt, for a debugger to find.
        stop_machine();
    }
}
}
