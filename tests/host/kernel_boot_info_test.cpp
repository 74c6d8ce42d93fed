#include <string.h>

#include <functional>

#include <gtest/gtest.h>

#include "boot_info.h"
#include "fake_machine.h"
#include "kernel_support.h"

namespace {

constexpr uint64_t FB = 0xfd000000;

struct walk_case {
    const char *name;
    std::function<std::vector<uint8_t>()> info;
    uint16_t width, height;
    uint64_t framebuffer, ram_end;
};

std::vector<uint8_t> with_total_size(std::vector<uint8_t> info, uint32_t total_size)
{
    memcpy(info.data(), &total_size, sizeof total_size);
    return info;
}

const walk_case walk_cases[] = {
    {"vbe then framebuffer", [] { return boot_info_builder().vbe(1024, 768, 4096, 32).framebuffer(FB).bytes(); },
     1024, 768, FB, 0},
    {"framebuffer then vbe", [] { return boot_info_builder().framebuffer(FB).vbe(1024, 768, 4096, 32).bytes(); },
     1024, 768, 0, 0},
    {"no vbe", [] { return boot_info_builder().framebuffer(FB).bytes(); }, 0, 0, 0, 0},
    {"vbe without a mode", [] { return boot_info_builder().vbe(0, 0, 0, 0).framebuffer(FB).bytes(); },
     0, 0, 0, 0},
    {"two vbe tags, framebuffer between",
     [] { return boot_info_builder().vbe(640, 480, 2560, 32).framebuffer(FB).vbe(800, 600, 3200, 32).bytes(); },
     800, 600, FB, 0},
    {"tag size 20 is followed 24 bytes on",
     [] { return boot_info_builder().raw(99, 20).vbe(640, 480, 2560, 32).bytes(); }, 640, 480, 0, 0},
    {"adjacent available regions are not merged",
     [] {
         return boot_info_builder()
             .mmap({{0, 0x9fc00, MULTIBOOT2_MEMORY_AVAILABLE}, {MIB, 15 * MIB, MULTIBOOT2_MEMORY_AVAILABLE},
                    {16 * MIB, 112 * MIB, MULTIBOOT2_MEMORY_AVAILABLE}})
             .bytes();
     },
     0, 0, 0, 16 * MIB},
    {"region at 1 MiB reserved",
     [] { return boot_info_builder().mmap({{MIB, 127 * MIB, MULTIBOOT2_MEMORY_RESERVED}}).bytes(); }, 0, 0, 0, 0},
    {"exact length", [] { return boot_info_builder().mmap({{MIB, 0x7ee0000, MULTIBOOT2_MEMORY_AVAILABLE}}).bytes(); },
     0, 0, 0, MIB + 0x7ee0000},
    {"entry_size 40",
     [] { return boot_info_builder().mmap({{0, MIB, MULTIBOOT2_MEMORY_AVAILABLE}, {MIB, 7 * MIB, MULTIBOOT2_MEMORY_AVAILABLE}}, 40).bytes(); },
     0, 0, 0, 8 * MIB},
    {"later entry wins",
     [] { return boot_info_builder().mmap({{MIB, MIB, MULTIBOOT2_MEMORY_AVAILABLE}, {MIB, 3 * MIB, MULTIBOOT2_MEMORY_AVAILABLE}}).bytes(); },
     0, 0, 0, 4 * MIB},
    {"everything", [] {
         return boot_info_builder().raw(1, 9).vbe(1024, 768, 4096, 32).raw(2, 17).framebuffer(FB)
             .mmap({{MIB, 127 * MIB, MULTIBOOT2_MEMORY_AVAILABLE}}).bytes();
     },
     1024, 768, FB, 128 * MIB},
    // Malformed information: the walk stops, keeping what came before.
    {"tag size below 8 stops the walk",
     [] { return boot_info_builder().vbe(640, 480, 2560, 32).raw(99, 4).framebuffer(FB).bytes(); },
     640, 480, 0, 0},
    {"entry_size 0 stops the walk",
     [] { return boot_info_builder().mmap({{MIB, MIB, MULTIBOOT2_MEMORY_AVAILABLE}}, 0).vbe(640, 480, 2560, 32).bytes(); },
     0, 0, 0, 0},
    {"tags past total_size are not read",
     [] { return with_total_size(boot_info_builder().mmap({{MIB, MIB, MULTIBOOT2_MEMORY_AVAILABLE}}).vbe(640, 480, 2560, 32).bytes(), 48); },
     0, 0, 0, 2 * MIB},
    {"a tag reaching past total_size is not read",
     [] { return with_total_size(boot_info_builder().vbe(640, 480, 2560, 32).bytes(), 700); }, 0, 0, 0, 0},
    {"total_size below the fixed part", [] { return with_total_size(boot_info_builder().vbe(640, 480, 2560, 32).bytes(), 4); },
     0, 0, 0, 0},
};

TEST(BootInfo, WalkTable)
{
    for (const walk_case &c : walk_cases) {
        SCOPED_TRACE(c.name);
        fake_machine_reset();
        boot_info_results_reset();
        std::vector<uint8_t> info = c.info();
        boot_info = (uintptr_t)info.data();
        boot_info_parse();
        EXPECT_EQ(display_width, c.width);
        EXPECT_EQ(display_height, c.height);
        EXPECT_EQ(framebuffer, c.framebuffer);
        EXPECT_EQ(ram_end, c.ram_end);
        EXPECT_EQ(fake_machine.debug_breaks, 0u);
    }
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
