// The machine's doors (boot/machine.h) for host tests: operations that only
// record themselves, beside the plain variables of machine_state.cpp.
#include <string.h>
#include <unistd.h>

#include "fake_machine.h"
#include "rtc.h"

// Stands in for the kernel's port, interrupt and CPU operations by recording each in one global
// record and then calling the test's hook, if set. Port reads come from the hook or, without one,
// from port_input; the CMOS data port is always served here. dma_address and fake_dma_memory
// translate between heap_start and the addresses that fake devices see. Tests share this state, so
// each should start from fake_machine_reset and set its hooks afterwards.
fake_machine_record fake_machine;

extern "C" {
alignas(64) char heap_start[FAKE_HEAP_SIZE];

static uint8_t cmos_read(void)
{
    // The remainder drops the top bit of the index, so 0x8A selects register 0x0A.
    uint8_t index = fake_machine.cmos_index % FAKE_CMOS_SIZE;
    uint8_t value = fake_machine.cmos[index];
    if (index == RTC_STATUS_A && fake_machine.cmos_updating_reads > 0) {
        fake_machine.cmos_updating_reads--;
        value |= RTC_A_UPDATE_IN_PROGRESS;
    }
    // The value is already taken, so whatever the hook changes shows only from the next read on.
    if (fake_machine.on_cmos_read != nullptr)
        fake_machine.on_cmos_read(index);
    return value;
}

void port_outb(uint16_t port, uint8_t value)
{
    fake_machine.port_written[port] = value;
    fake_machine.port_writes++;
    if (port == CMOS_INDEX)
        fake_machine.cmos_index = value;
    if (fake_machine.on_outb != nullptr)
        fake_machine.on_outb(port, value);
}

uint8_t port_inb(uint16_t port)
{
    if (port == CMOS_DATA)
        return cmos_read();
    if (fake_machine.on_inb != nullptr)
        return fake_machine.on_inb(port);
    return fake_machine.port_input[port];
}

static uint32_t port_input_bytes(uint16_t port, unsigned count)
{
    uint32_t value = 0;
    // Goes from the highest port down, so the lowest ends up in the low byte: 0x34 and then 0x12
    // read as 0x1234. The cast wraps past port 0xFFFF to 0.
    for (unsigned i = count; i-- > 0;)
        value = value << 8 | fake_machine.port_input[(uint16_t)(port + i)];
    return value;
}

static void port_written_bytes(uint16_t port, uint32_t value, unsigned count)
{
    for (unsigned i = 0; i < count; i++)
        fake_machine.port_written[(uint16_t)(port + i)] = (uint8_t)(value >> 8 * i);
    // A wide write counts once, however many bytes it records.
    fake_machine.port_writes++;
}

void port_outw(uint16_t port, uint16_t value)
{
    port_written_bytes(port, value, 2);
    if (fake_machine.on_outw != nullptr)
        fake_machine.on_outw(port, value);
}

uint16_t port_inw(uint16_t port)
{
    if (fake_machine.on_inw != nullptr)
        return fake_machine.on_inw(port);
    return (uint16_t)port_input_bytes(port, 2);
}

void port_outl(uint16_t port, uint32_t value)
{
    port_written_bytes(port, value, 4);
    if (fake_machine.on_outl != nullptr)
        fake_machine.on_outl(port, value);
}

uint32_t port_inl(uint16_t port)
{
    if (fake_machine.on_inl != nullptr)
        return fake_machine.on_inl(port);
    return port_input_bytes(port, 4);
}

uint64_t dma_address(const void *memory)
{
    uintptr_t at = (uintptr_t)memory, heap = (uintptr_t)heap_start;
    if (at < heap || at >= heap + FAKE_HEAP_SIZE)
        return FAKE_DMA_UNREACHABLE;
    // After a reset, the byte at offset 0x40 in the heap has address 0x100040.
    return fake_machine.dma_heap_base + (at - heap);
}

void debug_break(void)
{
    fake_machine.debug_breaks++;
}

void interrupts_disable(void)
{
    fake_machine.interrupts_enabled = false;
}

void interrupts_enable(void)
{
    fake_machine.interrupts_enabled = true;
    if (fake_machine.on_interrupts_enabled != nullptr)
        fake_machine.on_interrupts_enabled();
}

void cpu_halt(void)
{
    fake_machine.halts++;
    // Halting turns interrupts on, and before the hook, which plays the interrupt that ends the
    // halt.
    fake_machine.interrupts_enabled = true;
    if (fake_machine.on_halt != nullptr)
        fake_machine.on_halt();
}

void wait_for_reset(void)
{
    fake_machine.reset_waits++;
    fake_machine.interrupts_enabled = true;
}

uint64_t fault_address(void)
{
    return 0;
}

void cpu_relax(void)
{
    fake_machine.relaxes++;
    // Time moves only through such calls here, so a polling loop's timeout can expire without a
    // real clock.
    tick_count = tick_count + 1;
    if (fake_machine.on_relax != nullptr)
        fake_machine.on_relax();
}

void cpu_stop(void)
{
    fake_machine.interrupts_enabled = false;
    if (fake_machine.on_stop != nullptr)
        fake_machine.on_stop();
    // Ends the process at once, without exit handlers or static destructors, if on_stop returns.
    _exit(FAKE_STOP_EXIT_STATUS);
}
}

void fake_machine_reset(void)
{
    // Zeroing also sets every hook to null, so hooks set before a reset are lost.
    memset(&fake_machine, 0, sizeof fake_machine);
    fake_machine.interrupts_enabled = true;
    fake_machine.dma_heap_base = FAKE_DMA_HEAP_BASE;
    tick_count = 0;
    scancode_count = 0;
    for (volatile uint32_t &slot : scancode_queue)
        slot = 0;
    last_interrupt = 0;
    interrupt_noted = 0;
    boot_info = 0;
}

void *fake_dma_memory(uint64_t address, uint64_t length)
{
    uint64_t base = fake_machine.dma_heap_base;
    // Comparing the length with the room left, instead of adding it to the address, keeps huge
    // values from wrapping round. Length 0 at the very end of the heap is accepted.
    if (address < base || address - base > FAKE_HEAP_SIZE || length > FAKE_HEAP_SIZE - (address - base))
        return nullptr;
    return heap_start + (address - base);
}
