// The fake machine under host tests: what the kernel did to it, and the
// knobs a test turns.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "machine.h"

constexpr size_t FAKE_HEAP_SIZE = 32 << 20;
constexpr size_t FAKE_PORT_COUNT = 0x10000;
constexpr size_t FAKE_CMOS_SIZE = 128;
// A stopped machine never returns; on the host its process ends with this
// status, which death tests expect.
constexpr int FAKE_STOP_EXIT_STATUS = 86;
// Where the fake heap lies in the addresses that fake devices see (DMA).
constexpr uint64_t FAKE_DMA_HEAP_BASE = 1 << 20;
// What dma_address gives for memory outside the fake heap: no device
// reaches it.
constexpr uint64_t FAKE_DMA_UNREACHABLE = UINT64_MAX;

struct fake_machine_record {
    unsigned debug_breaks;
    unsigned halts;
    unsigned reset_waits;                   // wait_for_reset, which returns here
    bool interrupts_enabled;
    uint8_t port_written[FAKE_PORT_COUNT];  // last byte written to each port
    unsigned port_writes;
    uint8_t port_input[FAKE_PORT_COUNT];    // what each port reads as
    // A device behind the ports, when a test plays one: writes go to it as
    // well, and reads come from it instead of port_input.
    uint8_t (*on_inb)(uint16_t port);
    void (*on_outb)(uint16_t port, uint8_t value);
    // The same for 16- and 32-bit accesses; without them a wide read takes
    // port_input's bytes from the port up, little-endian.
    uint16_t (*on_inw)(uint16_t port);
    void (*on_outw)(uint16_t port, uint16_t value);
    uint32_t (*on_inl)(uint16_t port);
    void (*on_outl)(uint16_t port, uint32_t value);
    // Each turn of a polling loop passes one tick of time, and then lets a
    // device that answers late move on.
    unsigned relaxes;
    void (*on_relax)(void);
    uint64_t dma_heap_base;                 // FAKE_DMA_HEAP_BASE after a reset
    void (*on_stop)(void);                  // run by cpu_stop before the process ends
    void (*on_halt)(void);                  // run by cpu_halt: an interrupt that wakes it
    void (*on_interrupts_enabled)(void);    // an interrupt that was held back meanwhile
    // The CMOS behind ports 0x70 and 0x71: the index written last selects
    // what the data port reads. The first cmos_updating_reads reads of
    // status A show an update in progress; on_cmos_read runs after each
    // read, and may change the registers, as the clock's update does.
    uint8_t cmos[FAKE_CMOS_SIZE];
    uint8_t cmos_index;
    unsigned cmos_updating_reads;
    void (*on_cmos_read)(uint8_t index);
};

extern fake_machine_record fake_machine;

// Clears the record and the interrupt-shared state; interrupts on.
void fake_machine_reset(void);

// The memory behind an address that dma_address gave, for fake devices;
// null outside the fake heap.
void *fake_dma_memory(uint64_t address, uint64_t length);
