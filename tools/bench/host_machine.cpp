// bench_host: the kernel's own main on this machine, over a fake machine
// that describes a 1024x768 screen and a heap like the guest's, so that the
// bench chunk runs on the same kernel, Lua, SQLite and binding code as in
// the bench image. Under callgrind (--collect-atstart=no), the chunk's
// writes to the bench port switch counting on and off and dump each region.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <valgrind/callgrind.h>

#include "machine.h"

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

constexpr uint32_t TAG_END = 0;
constexpr uint32_t TAG_MMAP = 6;
constexpr uint32_t TAG_VBE = 7;
constexpr uint32_t TAG_FRAMEBUFFER = 8;
constexpr uint32_t MEMORY_AVAILABLE = 1;
constexpr uint64_t KERNEL_RAM_BASE = 0x100000;
constexpr uint32_t VBE_MODE_INFO_OFFSET = 528;
constexpr uint32_t VBE_TAG_SIZE = 784;
constexpr uint32_t FRAMEBUFFER_TAG_SIZE = 31;
constexpr uint32_t MMAP_ENTRY_SIZE = 24;
constexpr uint32_t MMAP_TAG_SIZE = 16 + MMAP_ENTRY_SIZE;

extern "C" {
volatile uint64_t tick_count;
volatile uint32_t scancode_queue[SCANCODE_QUEUE_SIZE];
volatile uint32_t scancode_count;
volatile uint32_t last_interrupt;
uint64_t boot_info;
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

uint8_t port_inb(uint16_t)
{
    return 0;
}

void debug_break(void)
{
    fputs("debug_break\n", stderr);
}

void interrupts_disable(void) {}
void interrupts_enable(void) {}
void cpu_halt(void) {}

// The kernel's wall clock reads 0, and so does this one: Lua mixes the time
// into its string-hash seed, which then stays the same from run to run.
time_t time(time_t *result)
{
    if (result != nullptr)
        *result = 0;
    return 0;
}
}

static uint8_t screen[SCREEN_PITCH * SCREEN_HEIGHT];
alignas(8) static uint8_t info[8 + VBE_TAG_SIZE + 8 + FRAMEBUFFER_TAG_SIZE + 1 + MMAP_TAG_SIZE + 8];

static void put16(size_t at, uint16_t value) { memcpy(&info[at], &value, sizeof value); }
static void put32(size_t at, uint32_t value) { memcpy(&info[at], &value, sizeof value); }
static void put64(size_t at, uint64_t value) { memcpy(&info[at], &value, sizeof value); }

// Tags are 8-byte aligned; returns where the next one begins.
static size_t tag(size_t at, uint32_t type, uint32_t size)
{
    put32(at, type);
    put32(at + 4, size);
    return at + ((size + 7) & ~7u);
}

// The boot information GRUB gives the bench image: the VBE mode, the
// framebuffer's address and the RAM region that holds the heap.
static void boot_info_build(void)
{
    size_t at = 8;
    size_t vbe = at + VBE_MODE_INFO_OFFSET;
    put16(vbe + 16, SCREEN_PITCH);
    put16(vbe + 18, SCREEN_WIDTH);
    put16(vbe + 20, SCREEN_HEIGHT);
    info[vbe + 25] = SCREEN_BITS_PER_PIXEL;
    at = tag(at, TAG_VBE, VBE_TAG_SIZE);

    put64(at + 8, (uintptr_t)screen);
    at = tag(at, TAG_FRAMEBUFFER, FRAMEBUFFER_TAG_SIZE);

    put32(at + 8, MMAP_ENTRY_SIZE);
    put64(at + 16, KERNEL_RAM_BASE);
    put64(at + 24, (uintptr_t)heap_start + HEAP_SIZE - KERNEL_RAM_BASE);
    put32(at + 32, MEMORY_AVAILABLE);
    at = tag(at, TAG_MMAP, MMAP_TAG_SIZE);

    at = tag(at, TAG_END, 8);
    put32(0, (uint32_t)at);
    boot_info = (uintptr_t)info;
}

int main(void)
{
    boot_info_build();
    kernel_main();
    fflush(stdout);
    return 0;
}
