#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "boot_info.h"
#include "fake_machine.h"
#include "framebuffer.h"
#include "kernel_support.h"
#include "main.h"

namespace {

constexpr uint32_t WIDTH = 16, HEIGHT = 8, PITCH = WIDTH * 4, SIZE = PITCH * HEIGHT;
constexpr uint32_t NOWHERE = 0xffffffff;

struct pixel_case {
    const char *name;
    int64_t x, y, r, g, b;
    uint32_t offset;  // where the pixel lands, or NOWHERE
    uint8_t stored[4];
};

const pixel_case pixel_cases[] = {
    {"origin", 0, 0, 255, 0, 0, 0, {0x00, 0x00, 0xff, 0x00}},
    {"last pixel", WIDTH - 1, HEIGHT - 1, 1, 2, 3, SIZE - 4, {3, 2, 1, 0}},
    {"row below the screen", 0, HEIGHT, 1, 2, 3, NOWHERE, {}},
    {"left of the origin", -1, 0, 1, 2, 3, NOWHERE, {}},
    {"left of row 1 is the end of row 0", -1, 1, 1, 2, 3, PITCH - 4, {3, 2, 1, 0}},
    {"right of row 0 is the start of row 1", WIDTH, 0, 1, 2, 3, PITCH, {3, 2, 1, 0}},
    {"far beyond", 1ll << 40, 0, 1, 2, 3, 0, {3, 2, 1, 0}},  // x's low 32 bits are 0
    {"negative row", 0, -1, 1, 2, 3, NOWHERE, {}},
    {"colours wrap", 2, 0, 256, 300, -1, 8, {255, 44, 0, 0}},
};

TEST(Framebuffer, PixelArithmetic)
{
    for (const pixel_case &c : pixel_cases) {
        SCOPED_TRACE(c.name);
        uint8_t buffer[SIZE];
        memset(buffer, 0xee, sizeof buffer);
        bool stored = pixel_store(buffer, SIZE, PITCH, 4, c.x, c.y, c.r, c.g, c.b);
        EXPECT_EQ(stored, c.offset != NOWHERE);
        for (uint32_t i = 0; i < SIZE; i++) {
            bool inside = c.offset != NOWHERE && i >= c.offset && i < c.offset + 4;
            ASSERT_EQ(buffer[i], inside ? c.stored[i - c.offset] : 0xee) << "byte " << i;
        }
    }
}

TEST(Framebuffer, PixelBoundIsTheWholeFourBytes)
{
    uint8_t buffer[10] = {};
    EXPECT_TRUE(pixel_store(buffer, 10, 10, 3, 2, 0, 1, 1, 1));   // bytes 6..9
    EXPECT_FALSE(pixel_store(buffer, 10, 10, 3, 3, 0, 1, 1, 1));  // bytes 9..12
    EXPECT_FALSE(pixel_store(nullptr, 0, 0, 0, 0, 0, 1, 1, 1));   // no mode at all
}

// The word the back buffer holds for red 0x11, green 0x22, blue 0x33, with
// a top byte that no framebuffer may see.
constexpr uint32_t BACK_PIXEL = 0xaa112233;

struct convert_case {
    const char *name;
    channel_positions channels;
    uint32_t shown;
};

const convert_case convert_cases[] = {
    {"the usual order", {16, 8, 0}, 0x00112233},
    {"red in the low byte", {0, 8, 16}, 0x00332211},
    {"the top three bytes", {8, 16, 24}, 0x33221100},
    {"red in the top byte", {24, 16, 8}, 0x11223300},
};

TEST(Framebuffer, ConvertsToTheFramebuffersChannelOrder)
{
    for (const convert_case &c : convert_cases) {
        SCOPED_TRACE(c.name);
        const uint32_t from[3] = {BACK_PIXEL, 0, BACK_PIXEL};
        uint32_t to[4] = {1, 1, 1, 0xeeeeeeee};
        pixels_convert(to, from, 3, c.channels);
        EXPECT_EQ(to[0], c.shown);
        EXPECT_EQ(to[1], 0u);
        EXPECT_EQ(to[2], c.shown);
        EXPECT_EQ(to[3], 0xeeeeeeeeu) << "past the words asked for";
    }
}

class FramebufferLua : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(test_screen, 0xaa, sizeof test_screen);
        // The first statement shows the back buffer as main left it.
        ASSERT_EQ(boot_system("swap_buffers()"), 0);
        fake_machine.debug_breaks = 0;
    }
    uint8_t *back() { return backbuffer; }
    bool all(const uint8_t *bytes, uint8_t value)
    {
        for (uint32_t i = 0; i < SIZE; i++)
            if (bytes[i] != value)
                return false;
        return true;
    }
};

TEST_F(FramebufferLua, BackBufferStartsZero)
{
    EXPECT_EQ(framebuffer_size, SIZE);
    EXPECT_TRUE(all(test_screen, 0));
}

TEST_F(FramebufferLua, ArgumentsConvertLikeLuaNumbers)
{
    EXPECT_EQ(run_lua("putpixel(1, 0, 12.9, '300', -1)"), "");
    EXPECT_EQ(back()[4], 255);
    EXPECT_EQ(back()[5], 44);
    EXPECT_EQ(back()[6], 12);
    EXPECT_EQ(run_lua("putpixel(0, 0, 9, 9, 9) putpixel()"), "");  // no arguments: black at (0, 0)
    EXPECT_EQ(back()[0] | back()[1] | back()[2], 0);
    EXPECT_EQ(run_lua("putpixel(0/0, 1.99, {}, 'x', 2^63)"), "");  // (0, 1), black
    EXPECT_EQ(back()[PITCH + 0], 0);
    EXPECT_EQ(fake_machine.debug_breaks, 0u);
}

TEST_F(FramebufferLua, OutsideBreaksAndStoresNothing)
{
    EXPECT_EQ(run_lua("putpixel(0, DISPLAY_HEIGHT, 255, 255, 255)"), "");
    EXPECT_EQ(fake_machine.debug_breaks, 1u);
    EXPECT_TRUE(all(back(), 0));
}

TEST_F(FramebufferLua, SwapShowsTheFrameAndClearsTheBackBuffer)
{
    EXPECT_EQ(run_lua("putpixel(0, 0, 255, 0, 0)"), "");
    EXPECT_EQ(test_screen[2], 0) << "the screen changes only at the swap";
    EXPECT_EQ(run_lua("swap_buffers()"), "");
    EXPECT_EQ(test_screen[2], 255);
    EXPECT_TRUE(all(back(), 0));
    EXPECT_EQ(run_lua("swap_buffers()"), "");
    EXPECT_TRUE(all(test_screen, 0));
}

TEST_F(FramebufferLua, ClearScreenLeavesTheScreen)
{
    EXPECT_EQ(run_lua("putpixel(3, 3, 1, 2, 3) swap_buffers() putpixel(4, 4, 1, 2, 3) clear_screen()"), "");
    EXPECT_TRUE(all(back(), 0));
    EXPECT_EQ(test_screen[3 * PITCH + 3 * 4], 3);
}

TEST_F(FramebufferLua, SwapConvertsWhereTheChannelOrderDiffers)
{
    framebuffer_channels = {0, 8, 16};
    EXPECT_EQ(run_lua("putpixel(1, 0, 255, 128, 1) putpixel(DISPLAY_WIDTH - 1, DISPLAY_HEIGHT - 1, 7, 8, 9) swap_buffers()"), "");
    framebuffer_channels = BACKBUFFER_CHANNELS;
    const uint8_t first[] = {255, 128, 1, 0}, last[] = {7, 8, 9, 0};
    EXPECT_EQ(memcmp(test_screen + 4, first, 4), 0);
    EXPECT_EQ(memcmp(test_screen + SIZE - 4, last, 4), 0);
    EXPECT_EQ(test_screen[0] | test_screen[1] | test_screen[2] | test_screen[3], 0);
    EXPECT_TRUE(all(back(), 0));
}

TEST_F(FramebufferLua, NoFramebufferAddressCopiesNothing)
{
    uint64_t screen = framebuffer;
    framebuffer = 0;  // a mode whose framebuffer tag never came
    EXPECT_EQ(run_lua("putpixel(0, 0, 255, 255, 255) swap_buffers()"), "");
    framebuffer = screen;
    EXPECT_TRUE(all(test_screen, 0));
    EXPECT_TRUE(all(back(), 0));
}


// A swap copies and clears only the blocks that a frame stored into: on a
// screen whose rows are not a whole number of blocks, each frame must still
// show exactly what was drawn since the last swap, on black, and leave the
// back buffer black, whatever the frames before it drew.
constexpr uint16_t FRAMES_WIDTH = 301, FRAMES_HEIGHT = 12;
constexpr uint32_t FRAMES_SIZE = FRAMES_WIDTH * 4 * FRAMES_HEIGHT;
uint8_t frames_screen[FRAMES_SIZE];

const char *frames[] = {
    "putpixel(0, 0, 1, 2, 3) putpixel(300, 11, 4, 5, 6)",
    "routines.draw_hline(5, 3, 200, 9, 9, 9)",
    "routines.draw_vline(300, 0, 11, 7, 7, 7) putpixel(150, 10, 1, 1, 1)",
    "",
    "putpixel(7, 2, 1, 2, 3) clear_screen() putpixel(8, 2, 3, 2, 1)",
    "putpixel(-1, 5, 1, 1, 1) routines.draw_hline(0, 0, 300, 2, 2, 2)",
    "routines.draw_vline(0, 0, 11, 5, 5, 5) routines.draw_vline(299, 0, 11, 5, 5, 5)",
    "putpixel(298, 4, 1, 1, 1)",
    "",
};

class FramebufferFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(frames_screen, 0xaa, sizeof frames_screen);
        ASSERT_EQ(boot_system_on("routines = ... swap_buffers()", FRAMES_WIDTH, FRAMES_HEIGHT,
                                 frames_screen),
                  0);
    }

    // Draws the frame, then swaps: the screen shows the back buffer as it
    // stood, in the screen's channel order, and the back buffer is black.
    void frame_shown(const char *code, channel_positions channels = BACKBUFFER_CHANNELS)
    {
        SCOPED_TRACE(code);
        ASSERT_EQ(run_lua(code), "");
        std::vector<uint32_t> drawn(FRAMES_SIZE / 4);
        memcpy(drawn.data(), backbuffer, FRAMES_SIZE);
        std::vector<uint32_t> expected(drawn.size());
        pixels_convert(expected.data(), drawn.data(), (uint32_t)drawn.size(), channels);
        ASSERT_EQ(run_lua("swap_buffers()"), "");
        EXPECT_EQ(memcmp(frames_screen, expected.data(), FRAMES_SIZE), 0) << "the screen";
        for (uint32_t i = 0; i < FRAMES_SIZE; i++)
            ASSERT_EQ(backbuffer[i], 0) << "byte " << i << " of the back buffer";
    }
};

TEST_F(FramebufferFrames, EachFrameShowsWhatItDrewOnBlack)
{
    for (const char *code : frames)
        frame_shown(code);
}

TEST_F(FramebufferFrames, EachFrameShowsWhatItDrewInAnotherChannelOrder)
{
    framebuffer_channels = {0, 8, 16};
    for (const char *code : frames)
        frame_shown(code, framebuffer_channels);
    framebuffer_channels = BACKBUFFER_CHANNELS;
}

// A frame dropped for want of a framebuffer address leaves the screen as
// it was: what the frame before it showed must still go at the next swap.
TEST_F(FramebufferFrames, AFrameAfterADroppedOneShowsWhole)
{
    frame_shown("putpixel(10, 1, 255, 255, 255)");
    uint64_t screen = framebuffer;
    framebuffer = 0;
    ASSERT_EQ(run_lua("putpixel(20, 6, 1, 2, 3) swap_buffers()"), "");
    framebuffer = screen;
    EXPECT_EQ(frames_screen[1 * FRAMES_WIDTH * 4 + 10 * 4], 255) << "the dropped frame showed";
    frame_shown("putpixel(30, 7, 4, 5, 6)");
}

}  // namespace
