// The fake machine under host tests: what the kernel did to it, and the
// knobs a test turns.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "machine.h"

constexpr size_t FAKE_HEAP_SIZE = 32 << 20;
constexpr size_t FAKE_PORT_COUNT = 0x10000;

struct fake_machine_record {
    unsigned debug_breaks;
    unsigned halts;
    bool interrupts_enabled;
    uint8_t port_written[FAKE_PORT_COUNT];  // last byte written to each port
    unsigned port_writes;
    uint8_t port_input[FAKE_PORT_COUNT];    // what each port reads as
};

extern fake_machine_record fake_machine;

// Clears the record and the interrupt-shared state; interrupts on.
void fake_machine_reset(void);
