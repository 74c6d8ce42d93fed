// The panic's text on the screen: in the font and cell that the console
// last drew with, white on dark red, straight into the framebuffer.
#include <gtest/gtest.h>

#include <string.h>

#include "fake_machine.h"
#include "framebuffer.h"
#include "kernel_support.h"
#include "main.h"
#include "panic_screen.h"

namespace {

constexpr uint16_t WIDTH = 16;
constexpr uint16_t HEIGHT = 12;
uint8_t screen[WIDTH * 4 * HEIGHT];

uint32_t shown(uint32_t x, uint32_t y)
{
    uint32_t pixel;
    memcpy(&pixel, screen + 4 * (x + y * WIDTH), 4);
    return pixel;
}

// Glyphs of two columns and two rows, in cells of three by three.
const char *FONT_DRAWN = R"(
  font = { a = "..\n. \n", b = " .\n..\n", c = 5 }
  routines.draw_text(0, 0, "ab", font, 3, 3, 255, 255, 255)
)";

TEST(PanicScreen, DrawsInTheConsolesLastFont)
{
    memset(screen, 0, sizeof screen);
    ASSERT_EQ(boot_system_on("routines = ...", WIDTH, HEIGHT, screen), 0);
    panic_screen_show("ab", 2);
    EXPECT_EQ(shown(0, 0), 0u) << "nothing before the console has drawn";

    ASSERT_EQ(run_lua(FONT_DRAWN), "");
    panic_screen_show("ab\ncxb", 6);
    const uint32_t ink = pixel_value(255, 255, 255), paper = pixel_value(96, 0, 0);
    struct pixel_case {
        uint32_t x, y, pixel;
    };
    const pixel_case cases[] = {
        {0, 0, paper}, {WIDTH - 1, HEIGHT - 1, paper},
        // a at (3, 3), b at (6, 3)
        {3, 3, ink}, {4, 3, ink}, {3, 4, ink}, {4, 4, paper},
        {6, 3, paper}, {7, 3, ink}, {6, 4, ink}, {7, 4, ink},
        // Second line: c is no glyph, nor x; b in the third cell, at (9, 6).
        {3, 6, paper}, {6, 6, paper}, {10, 6, ink}, {9, 6, paper},
    };
    for (const pixel_case &c : cases)
        EXPECT_EQ(shown(c.x, c.y), c.pixel) << c.x << ", " << c.y;
}

}
