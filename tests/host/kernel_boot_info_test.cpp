/*
 * Lays out boot information in memory, runs the kernel's parser over it and checks the globals it
 * leaves: display size, framebuffer, mode block, end of RAM and the message of a refused mode.
 * Some cases call boot_info_walk on the bytes directly; others set boot_info and go through
 * boot_info_parse or the whole of kernel_main. The results stay in globals, so they are reset
 * before each run.
 */
#include <gtest/gtest.h>

#include "boot_info.h"
#include "boot_info_cases.h"
#include "fake_machine.h"
#include "framebuffer.h"
#include "kernel_support.h"
#include "main.h"

namespace {

TEST(BootInfo, WalkTable)
{
    for (const walk_case &c : walk_cases) {
        SCOPED_TRACE(c.name);
        fake_machine_reset();
        boot_info_results_reset();
        std::vector<uint8_t> info = c.info();
        // boot_info holds just the address, so info has to outlive the parse.
        boot_info = (uintptr_t)info.data();
        boot_info_parse();
        EXPECT_EQ(display_width, c.width);
        EXPECT_EQ(display_height, c.height);
        EXPECT_EQ(framebuffer, c.framebuffer);
        EXPECT_EQ(ram_end, c.ram_end);
        // The rest of the kernel takes the mode from the VBE block.
        EXPECT_EQ(vbe_mode_info.x_resolution, c.width);
        EXPECT_EQ(vbe_mode_info.y_resolution, c.height);
        EXPECT_EQ(framebuffer_channels.red, c.channels.red);
        EXPECT_EQ(framebuffer_channels.green, c.channels.green);
        EXPECT_EQ(framebuffer_channels.blue, c.channels.blue);
        // A refusal comes with exactly one debug break; an accepted block causes none.
        EXPECT_EQ(fake_machine.debug_breaks, c.refused ? 1u : 0u);
        EXPECT_EQ(boot_info_refusal != nullptr, c.refused);
    }
}

// The image's end here is the fake heap's start.
TEST(BootInfo, HeapTakesTheRegionThatHoldsItsStartWhereTheOneAtOneMibIsShort)
{
    uint64_t heap = (uintptr_t)heap_start;
    const struct {
        const char *name;
        // An entry is start, length and type. The first row's second free region begins 0x1000
        // below the heap and is 0x1000 + 16 MiB long, so it ends 16 MiB above the heap's start. In
        // the last two rows no free region holds that start, and the answer falls back to the end
        // of the one at 1 MiB, 1 + 7 = 8 MiB.
        std::vector<mmap_entry> map;
        uint64_t ram_end;
    } cases[] = {
        {"short region at 1 MiB", {{MIB, 7 * MIB, MULTIBOOT2_MEMORY_AVAILABLE}, {8 * MIB, MIB, 4},
                                   {heap - 0x1000, 0x1000 + 16 * MIB, MULTIBOOT2_MEMORY_AVAILABLE}}, heap + 16 * MIB},
        {"no region at 1 MiB", {{heap, 2 * MIB, MULTIBOOT2_MEMORY_AVAILABLE}}, heap + 2 * MIB},
        {"the region at 1 MiB reaches past the heap's start",
         {{MIB, heap, MULTIBOOT2_MEMORY_AVAILABLE}, {heap + 2 * MIB, MIB, MULTIBOOT2_MEMORY_AVAILABLE}}, heap + MIB},
        {"the region that holds the heap's start is reserved",
         {{MIB, 7 * MIB, MULTIBOOT2_MEMORY_AVAILABLE}, {heap - 0x1000, 16 * MIB, MULTIBOOT2_MEMORY_RESERVED}}, 8 * MIB},
        {"a region that ends at the heap's start does not hold it",
         {{MIB, 7 * MIB, MULTIBOOT2_MEMORY_AVAILABLE}, {heap - MIB, MIB, MULTIBOOT2_MEMORY_AVAILABLE}}, 8 * MIB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        boot_info_results_reset();
        std::vector<uint8_t> info = boot_info_builder().mmap(c.map).bytes();
        boot_info_walk(info.data(), info.size());
        EXPECT_EQ(ram_end, c.ram_end);
    }
}

TEST(BootInfo, FramebufferTagGivesTheWholeMode)
{
    boot_info_results_reset();
    std::vector<uint8_t> info =
        boot_info_builder().framebuffer(framebuffer_mode{.address = 0xe0000000, .width = 800, .height = 600, .pitch = 3328}).bytes();
    boot_info_walk(info.data(), info.size());
    // 800 pixels of 4 bytes make 3200, so 3328 has to come from the tag's pitch.
    EXPECT_EQ(vbe_mode_info.bytes_per_scan_line, 3328);
    EXPECT_EQ(vbe_mode_info.bits_per_pixel, 32);
    EXPECT_EQ(framebuffer, 0xe0000000u);
}

TEST(BootInfo, KeepsTheWholeModeBlock)
{
    boot_info_results_reset();
    std::vector<uint8_t> info = boot_info_builder().vbe(1024, 768, 4100, 24).bytes();
    boot_info_walk(info.data(), info.size());
    EXPECT_EQ(vbe_mode_info.bytes_per_scan_line, 4100);
    EXPECT_EQ(vbe_mode_info.x_resolution, 1024);
    EXPECT_EQ(vbe_mode_info.y_resolution, 768);
    EXPECT_EQ(vbe_mode_info.bits_per_pixel, 24);
}

TEST(BootInfo, RefusedModeIsMainsLastErrorAndTheSystemRunsOn)
{
    fake_machine_reset();
    boot_info_results_reset();
    last_error = nullptr;
    set_main_chunk("shown = DISPLAY_WIDTH .. 'x' .. DISPLAY_HEIGHT");
    // The memory map runs from 1 MiB to the end of the fake heap, so that kernel_main has a heap
    // to start from while the 24-bit mode is refused.
    uint64_t heap_end = (uintptr_t)heap_start + FAKE_HEAP_SIZE;
    std::vector<uint8_t> info = boot_info_builder()
                                    .framebuffer(framebuffer_mode{.address = 0xfd000000, .bits_per_pixel = 24})
                                    .mmap({{MIB, heap_end - MIB, MULTIBOOT2_MEMORY_AVAILABLE}})
                                    .bytes();
    boot_info = (uintptr_t)info.data();
    EXPECT_EQ(kernel_main(), 0);
    ASSERT_NE(last_error, nullptr);
    EXPECT_STREQ(last_error, boot_info_refusal);
    // The main chunk ran and saw a display of no size.
    EXPECT_EQ(lua_eval("shown"), "0x0");
    EXPECT_EQ(framebuffer_size, 0u);
}

TEST(BootInfo, NoInformationBreaksAndLeavesEverythingZero)
{
    fake_machine_reset();
    boot_info_results_reset();
    boot_info = 0;
    boot_info_parse();
    EXPECT_EQ(fake_machine.debug_breaks, 1u);
    EXPECT_EQ(display_width, 0);
    EXPECT_EQ(framebuffer, 0u);
    EXPECT_EQ(ram_end, 0u);
}

}  // namespace
