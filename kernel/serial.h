// The serial line on COM1 (115200 baud, 8N1, FIFOs on): a second console
// beside the screen and the keyboard.
//
// Received bytes are taken by the UART's interrupt (IRQ 4) into a ring that
// the kernel reads at its own pace. When the ring is full, the receive
// interrupt is switched off until the reader makes room: the bytes then
// wait in the UART's FIFO, and once that is full the far end is held back
// (QEMU's back end stops reading; real hardware would need flow control on
// the wire). So nothing is lost while a long command keeps the reader away.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A power of two, so that free-running indices wrap with it.
constexpr uint32_t SERIAL_RING_SIZE = 4096;

// Programs the UART and switches its receive interrupt on. The ring starts
// empty.
void serial_init(void);

// How many received bytes wait in the ring.
uint32_t serial_waiting(void);

// Copies up to `capacity` waiting bytes, oldest first, into `into`, without
// taking them; returns how many.
uint32_t serial_peek(char *into, uint32_t capacity);

// Takes the `count` oldest waiting bytes (that serial_peek copied), and
// lets the UART interrupt again if a full ring had stopped it.
void serial_drop(uint32_t count);

// Sends the bytes as they are, waiting for room in the transmitter.
void serial_send(const char *bytes, size_t length);
