// The COM1 driver. serial_interrupt runs in interrupt context (from
// isr_dispatch), so this file is built with general-purpose registers only
// and calls nothing but the machine's doors.
//
// The ring has one writer and one reader and needs no critical section: the
// interrupt only advances received_head, the kernel only received_tail,
// each publishing its index after the bytes it covers.
#include "serial.h"

#include "machine.h"
#include "uart.h"

static volatile uint8_t ring[SERIAL_RING_SIZE];
static uint32_t received_head;   // written by the interrupt
static uint32_t received_tail;   // written by the reader
// True while the receive interrupt is off for a full ring. Only the
// interrupt sets it, only the reader clears it.
static volatile bool receive_stopped;

// Moves what the UART holds into the ring, as far as the ring has room;
// gives how much room is left.
static uint32_t take_received(void)
{
    uint32_t head = received_head;
    uint32_t tail = __atomic_load_n(&received_tail, __ATOMIC_ACQUIRE);
    while (head - tail < SERIAL_RING_SIZE && (port_inb(UART_LINE_STATUS) & STATUS_DATA_READY)) {
        ring[head % SERIAL_RING_SIZE] = port_inb(UART_DATA);
        head++;
    }
    __atomic_store_n(&received_head, head, __ATOMIC_RELEASE);
    return SERIAL_RING_SIZE - (head - tail);
}

// Bytes that came while the system booted wait in the UART, the first in
// its holding register and the rest with the far end, which sends the next
// one some time after the last was taken; turning the FIFOs on empties the
// UART. So the ring takes bytes until the line has stayed quiet for
// QUIET_TICKS timer ticks, or the ring is full. Runs once, from main, with
// the timer already counting.
static constexpr uint64_t QUIET_TICKS = 20;

static void take_boot_bytes(void)
{
    uint64_t last_byte = tick_count;
    while (tick_count - last_byte < QUIET_TICKS) {
        if (port_inb(UART_LINE_STATUS) & STATUS_DATA_READY) {
            if (take_received() == 0)
                return;
            last_byte = tick_count;
        }
        cpu_relax();
    }
}

void serial_init(void)
{
    received_head = received_tail = 0;
    receive_stopped = false;
    port_outb(UART_INTERRUPTS, INTERRUPTS_NONE);
    port_outb(UART_LINE_CONTROL, LINE_DIVISOR_LATCH);
    port_outb(UART_DIVISOR_LOW, DIVISOR_115200 & 0xFF);
    port_outb(UART_DIVISOR_HIGH, DIVISOR_115200 >> 8);
    port_outb(UART_LINE_CONTROL, LINE_8N1);
    take_boot_bytes();
    port_outb(UART_FIFO_CONTROL, FIFO_ON_CLEARED_TRIGGER_14);
    port_outb(UART_MODEM_CONTROL, MODEM_DTR_RTS_OUT2);
    port_outb(UART_INTERRUPTS, INTERRUPT_RECEIVED_DATA);
}

extern "C" void serial_interrupt(void)
{
    if (take_received() == 0) {
        receive_stopped = true;
        port_outb(UART_INTERRUPTS, INTERRUPTS_NONE);
    }
}

uint32_t serial_waiting(void)
{
    return __atomic_load_n(&received_head, __ATOMIC_ACQUIRE) - received_tail;
}

uint32_t serial_peek(char *into, uint32_t capacity)
{
    uint32_t waiting = serial_waiting();
    uint32_t count = waiting < capacity ? waiting : capacity;
    for (uint32_t i = 0; i < count; i++)
        into[i] = (char)ring[(received_tail + i) % SERIAL_RING_SIZE];
    return count;
}

void serial_drop(uint32_t count)
{
    __atomic_store_n(&received_tail, received_tail + count, __ATOMIC_RELEASE);
    // The flag is cleared before the interrupt goes on: an interrupt that
    // was already pending may fill the ring again and stop it anew, and its
    // stop must not be forgotten.
    if (receive_stopped) {
        receive_stopped = false;
        port_outb(UART_INTERRUPTS, INTERRUPT_RECEIVED_DATA);
    }
}

void serial_send(const char *bytes, size_t length)
{
    size_t sent = 0;
    while (sent < length) {
        while (!(port_inb(UART_LINE_STATUS) & STATUS_TRANSMIT_EMPTY))
            ;
        for (uint32_t i = 0; i < TRANSMIT_FIFO_SIZE && sent < length; i++)
            port_outb(UART_DATA, (uint8_t)bytes[sent++]);
    }
}
