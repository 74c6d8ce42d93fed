#include <gtest/gtest.h>

#include "boot_info.h"
#include "boot_info_cases.h"
#include "fake_machine.h"
#include "kernel_support.h"

namespace {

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
