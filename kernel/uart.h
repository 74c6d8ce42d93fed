// The 16550 UART on COM1: its registers' ports, the values the serial
// driver writes to them and the status bits it reads.
#pragma once

#include <stdint.h>

enum : uint16_t {
    COM1 = 0x3F8,
    UART_DATA = COM1 + 0,            // receive and transmit holding registers
    UART_DIVISOR_LOW = COM1 + 0,     // while the divisor latch is open
    UART_INTERRUPTS = COM1 + 1,
    UART_DIVISOR_HIGH = COM1 + 1,    // while the divisor latch is open
    UART_FIFO_CONTROL = COM1 + 2,
    UART_LINE_CONTROL = COM1 + 3,
    UART_MODEM_CONTROL = COM1 + 4,
    UART_LINE_STATUS = COM1 + 5,
};

enum : uint8_t {
    INTERRUPTS_NONE = 0x00,
    INTERRUPT_RECEIVED_DATA = 0x01,   // data waiting, or the FIFO's timeout
    LINE_DIVISOR_LATCH = 0x80,
    LINE_8N1 = 0x03,                  // 8 data bits, no parity, 1 stop bit
    // FIFOs on and emptied; the interrupt comes at 14 bytes, or when bytes
    // have waited four characters' time.
    FIFO_ON_CLEARED_TRIGGER_14 = 0xC7,
    // DTR and RTS up; OUT2 connects the UART's interrupt to the PIC.
    MODEM_DTR_RTS_OUT2 = 0x0B,
    STATUS_DATA_READY = 0x01,
    STATUS_TRANSMIT_EMPTY = 0x20,     // the transmit FIFO is empty
};

// 115200 baud: the UART's 1.8432 MHz clock / 16 / 1.
constexpr uint16_t DIVISOR_115200 = 1;
// What the transmit FIFO takes once it reports itself empty.
constexpr uint32_t TRANSMIT_FIFO_SIZE = 16;
