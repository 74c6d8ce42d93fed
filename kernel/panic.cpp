// The panic. It runs from isr_dispatch, in interrupt context, and is built
// as the boot layer is (general-purpose registers only). It writes the
// serial line synchronously with interrupts still off, so the text is out
// before anything else can go wrong; the Lua position and the screen come
// after, through the doors main installs, and may fault themselves: a
// fault inside the panic is said in one line and not looked into.
#include "panic.h"

#include "serial.h"
#include "x86_constants.h"

panic_lua_locator panic_locate_lua;
panic_screen_writer panic_show_on_screen;

constexpr size_t PANIC_TEXT_SIZE = 4096;
constexpr char NESTED_FAULT[] = "panic: a further fault while panicking\n";

// The serial line wants "\r\n" line ends, as the console's mirror writes.
static void serial_lines(const char *text, size_t length)
{
    size_t start = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\n') {
            serial_send(text + start, i - start);
            serial_send("\r\n", 2);
            start = i + 1;
        }
    }
    serial_send(text + start, length - start);
}

static char panic_text[PANIC_TEXT_SIZE];
static volatile uint32_t panic_depth;
static volatile bool breakpoint_taken;

// Once per panic, however it ends: the breakpoint, then interrupts on, so
// that the keyboard interrupt can reset the machine at Ctrl+Alt+Del.
static void break_and_listen(void)
{
    if (breakpoint_taken)
        return;
    breakpoint_taken = true;
    debug_break();
    // The fault may have come inside an interrupt handler before its end of
    // interrupt: without one the keyboard would stay silent.
    port_outb(PIC2_COMMAND, PIC_EOI);
    port_outb(PIC1_COMMAND, PIC_EOI);
    interrupts_enable();
}

void panic(uint32_t vector, const interrupt_frame *frame)
{
    panic_depth = panic_depth + 1;
    if (panic_depth == 1) {
        panic_fault fault = {
            vector, frame, fault_address(),
            (uint64_t)boot_stack, (uint64_t)boot_stack_top,
            panic_symbols, panic_symbol_count,
        };
        size_t length = panic_describe(fault, panic_text, sizeof panic_text);
        serial_lines(panic_text, length);
        panic_lua_position position;
        if (panic_locate_lua != nullptr && panic_locate_lua(position)) {
            size_t lua_length
                = panic_describe_lua(position, panic_text + length, sizeof panic_text - length);
            serial_lines(panic_text + length, lua_length);
            length += lua_length;
        }
        break_and_listen();
        if (panic_show_on_screen != nullptr)
            panic_show_on_screen(panic_text, length);
    } else if (panic_depth == 2) {
        serial_lines(NESTED_FAULT, sizeof NESTED_FAULT - 1);
        break_and_listen();
    }
    for (;;)
        wait_for_reset();
}
