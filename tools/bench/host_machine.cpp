// bench_host: the kernel's own main on this machine, over a fake machine
// that describes a 1024x768 screen and a heap like the guest's, so that the
// bench chunk runs on the same kernel, Lua, SQLite and binding code as in
// the bench image. Under callgrind (--collect-atstart=no), the chunk's
// writes to the bench port switch counting on and off and dump each region.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <valgrind/callgrind.h>

#include "boot_info_builder.h"
#include "machine.h"
#include "uart.h"

int kernel_main(void);

constexpr uint16_t DEBUGCON_PORT = 0xE9;
constexpr uint16_t BENCH_PORT = 0x80;
constexpr uint8_t REGION_BEGIN = 1;
constexpr uint8_t REGION_END = 2;

constexpr uint16_t SCREEN_WIDTH = 1024;
constexpr uint16_t SCREEN_HEIGHT = 768;
constexpr uint16_t SCREEN_PITCH = 4 * SCREEN_WIDTH;
constexpr uint8_t SCREEN_BITS_PER_PIXEL = 32;
// About what the kernel gets above its image in the bench's 256 MiB guest.
constexpr size_t HEAP_SIZE = 248u << 20;

extern "C" {
alignas(64) char heap_start[HEAP_SIZE];

void port_outb(uint16_t port, uint8_t value)
{
    if (port == DEBUGCON_PORT) {
        putchar(value);
    } else if (port == BENCH_PORT && value == REGION_BEGIN) {
        CALLGRIND_TOGGLE_COLLECT;
    } else if (port == BENCH_PORT && value == REGION_END) {
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS;
    }
}

// COM1's transmitter is always ready and nothing ever arrives, so the
// kernel's serial output costs what it costs in the guest, without waiting.
uint8_t port_inb(uint16_t port)
{
    return port == UART_LINE_STATUS ? STATUS_TRANSMIT_EMPTY : 0;
}

// No device answers: PCI finds nothing, so there is no disk.
void port_outw(uint16_t, uint16_t) {}
uint16_t port_inw(uint16_t) { return 0xFFFF; }
void port_outl(uint16_t, uint32_t) {}
uint32_t port_inl(uint16_t) { return 0xFFFFFFFF; }
uint64_t dma_address(const void *memory) { return (uintptr_t)memory; }

void debug_break(void)
{
    fputs("debug_break\n", stderr);
}

void interrupts_disable(void) {}
void interrupts_enable(void) {}
void cpu_halt(void) {}
void wait_for_reset(void) {}
uint64_t fault_address(void) { return 0; }
// No timer runs here, so a wait's every turn stands for a tick: the
// serial line's wait for a quiet line at start ends.
void cpu_relax(void)
{
    tick_count = tick_count + 1;
}
void cpu_stop(void)
{
    exit(EXIT_FAILURE);
}

// This machine has no battery clock (the CMOS reads 0), so the kernel's
// wall clock starts at the epoch, and the host's reads 0 with it: Lua mixes
// the time into its string-hash seed, which then stays the same from run to
// run.
time_t time(time_t *result)
{
    if (result != nullptr)
        *result = 0;
    return 0;
}
}

static uint8_t screen[SCREEN_PITCH * SCREEN_HEIGHT];

// The boot information GRUB gives the bench image: the VBE mode, the
// framebuffer's address and the RAM region that holds the heap.
static void boot_info_build(void)
{
    static boot_info_builder info;
    info.vbe(SCREEN_WIDTH, SCREEN_HEIGHT, SCREEN_PITCH, SCREEN_BITS_PER_PIXEL)
        .framebuffer((uintptr_t)screen)
        .mmap({{MIB, (uintptr_t)heap_start + HEAP_SIZE - MIB,
                MULTIBOOT2_MEMORY_AVAILABLE}});
    boot_info = (uintptr_t)info.bytes().data();
}

int main(void)
{
    boot_info_build();
    kernel_main();
    fflush(stdout);
    return 0;
}
