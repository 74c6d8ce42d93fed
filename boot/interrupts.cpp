// isr_dispatch: every vector arrives here from isr_common, with interrupts
// disabled. The timer counts ticks, the keyboard queues its raw bytes (and
// may reset the machine), the serial driver takes what COM1 received, and a
// processor exception ends in a panic; nothing here touches Lua, the heap
// or an x87/SSE register (this file is built with general-purpose registers
// only, since the entry path saves no floating-point state).
#include "keyboard.h"
#include "machine.h"
#include "x86.h"
#include "x86_constants.h"

extern "C" {

volatile uint64_t tick_count;
volatile uint32_t scancode_queue[SCANCODE_QUEUE_SIZE];
volatile uint32_t scancode_count;
volatile uint32_t last_interrupt;
volatile uint32_t interrupt_noted;

static keyboard_keys held_keys;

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

void isr_dispatch(uint32_t vector, const interrupt_frame *frame)
{
    last_interrupt = vector;
    // Returning would run the faulting instruction again, for ever.
    if (vector < EXCEPTION_VECTORS)
        panic(vector, frame);
    switch (vector) {
    case VECTOR_TIMER:
        __atomic_add_fetch(&tick_count, 1, __ATOMIC_RELAXED);
        outb(PIC1_COMMAND, PIC_EOI);
        return;
    case VECTOR_KEYBOARD:
        // Always read, so the controller's output buffer empties even when
        // the queue is full and the byte is dropped.
        if (keyboard_byte(held_keys, inb(PS2_DATA)) == keyboard_request::reset)
            machine_reset();
        outb(PIC1_COMMAND, PIC_EOI);
        return;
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
