#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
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

// The blocks of 8 bytes that bytes first to end - 1 of a row reach, as
// words 0 and 1 of the marks; none from block MARK_BLOCKS on.
struct blocks_case {
    const char *name;
    uint32_t first, end;
    uint64_t low, high;
};

const blocks_case blocks_cases[] = {
    {"one byte", 9, 10, 1ull << 1, 0},
    {"two blocks", 7, 9, 0b11, 0},
    {"the last of the first word", 63 * 8, 64 * 8, 1ull << 63, 0},
    {"across the words", 62 * 8, 66 * 8, 0b11ull << 62, 0b11},
    {"every block", 0, 128 * 8, ~0ull, ~0ull},
    {"the second word from its start", 64 * 8, 100 * 8, 0, (1ull << 36) - 1},
    {"past the last block", 120 * 8, 200 * 8, 0, 0xffull << 56},
    {"wholly past it", 128 * 8, 129 * 8, 0, 0},
};

TEST(Framebuffer, MarksTheBlocksOfARange)
{
    uint32_t block_bytes = backbuffer_block_bytes;
    backbuffer_block_bytes = 8;
    for (const blocks_case &c : blocks_cases) {
        SCOPED_TRACE(c.name);
        row_marks marks = {};
        row_marks_add(marks, c.first, c.end);
        EXPECT_EQ(marks.words[0], c.low);
        EXPECT_EQ(marks.words[1], c.high);
    }
    backbuffer_block_bytes = block_bytes;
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
// A screen whose rows are exactly the marks' blocks, a pixel each: runs
// reach the last block.
constexpr uint16_t EVERY_BLOCK_WIDTH = MARK_BLOCKS;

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
    uint32_t size = FRAMES_SIZE;

    void SetUp() override { boot(FRAMES_WIDTH); }

    void boot(uint16_t width)
    {
        size = width * 4u * FRAMES_HEIGHT;
        memset(frames_screen, 0xaa, sizeof frames_screen);
        ASSERT_EQ(boot_system_on("routines = ... swap_buffers()", width, FRAMES_HEIGHT,
                                 frames_screen),
                  0);
    }

    // Draws the frame, then swaps: the screen shows the back buffer as it
    // stood, in the screen's channel order, and the back buffer is black.
    void frame_shown(const char *code, channel_positions channels = BACKBUFFER_CHANNELS)
    {
        SCOPED_TRACE(code);
        ASSERT_EQ(run_lua(code), "");
        std::vector<uint32_t> drawn(size / 4);
        memcpy(drawn.data(), backbuffer, size);
        std::vector<uint32_t> expected(drawn.size());
        pixels_convert(expected.data(), drawn.data(), (uint32_t)drawn.size(), channels);
        ASSERT_EQ(run_lua("swap_buffers()"), "");
        EXPECT_EQ(memcmp(frames_screen, expected.data(), size), 0) << "the screen";
        for (uint32_t i = 0; i < size; i++)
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

TEST_F(FramebufferFrames, RunsThroughTheLastBlockShow)
{
    boot(EVERY_BLOCK_WIDTH);
    for (const char *code : {"routines.draw_hline(0, 0, 127, 9, 9, 9)",
                             "routines.draw_hline(60, 5, 127, 1, 2, 3) putpixel(127, 11, 4, 5, 6)",
                             "routines.draw_vline(127, 0, 11, 7, 7, 7)", ""})
        frame_shown(code);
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

// Frames that keep what the display drew: a model of the display task (a
// ring, a readout that changes every frame, rows of text of which some
// change, a cursor that moves) passes the boxes of what changed, while
// another thread draws outlines at any point of the frame period. After
// each swap the screen must be what clearing to black, then replaying
// every store of the period in its order, gives.
namespace retained {

constexpr uint32_t W = 301, H = 48, CELL = 6, LINE = 8, PAD = 5;
constexpr uint32_t TEXT_ROWS = 4, READOUT_X = W - 60, READOUT_Y = 2;
// The tallest glyph reaches into the next line's rows, the widest into the
// next cell.
constexpr uint32_t GLYPH_ROWS = 10;
constexpr uint32_t LONGEST_TEXT = 40;
const char *const GLYPHS[][2] = {
    {"a", ".. \n. .\n...\n"},
    {"b", " . \n...\n . \n.  .\n"},
    {"c", "....\n.  .\n....\n"},
    {"w", "........\n.      .\n"},
    {"t", ".\n.\n.\n.\n.\n.\n.\n.\n.\n.\n"},
};
constexpr uint32_t GLYPH_COUNT = sizeof GLYPHS / sizeof GLYPHS[0];
uint8_t screen[W * 4 * H];

// The period's stores, replayed on black.
struct reference {
    std::vector<uint32_t> pixels = std::vector<uint32_t>(W * H);
    void clear() { std::fill(pixels.begin(), pixels.end(), 0); }
    void put(uint32_t x, uint32_t y, uint32_t pixel)
    {
        ASSERT_LT(x, W);
        ASSERT_LT(y, H);
        pixels[y * W + x] = pixel;
    }
    void text(uint32_t x, uint32_t y, const std::string &text, uint32_t colour)
    {
        for (size_t i = 0; i < text.size(); i++) {
            for (const auto &glyph : GLYPHS) {
                if (text[i] != glyph[0][0])
                    continue;
                uint32_t column = 0, row = 0;
                for (const char *c = glyph[1]; *c != '\0'; c++) {
                    if (*c == '\n') {
                        row++;
                        column = 0;
                    } else {
                        put(x + (uint32_t)i * CELL + column, y + row, *c == '.' ? colour : 0);
                        column++;
                    }
                }
            }
        }
    }
    void hline(uint32_t x1, uint32_t y, uint32_t x2, uint32_t pixel)
    {
        for (uint32_t x = x1; x <= x2; x++)
            put(x, y, pixel);
    }
    void vline(uint32_t x, uint32_t y1, uint32_t y2, uint32_t pixel)
    {
        for (uint32_t y = y1; y <= y2; y++)
            put(x, y, pixel);
    }
};

// One store, or a clear, by one thread: its Lua and what it does to the
// reference.
struct step {
    bool display;
    std::string lua;
    std::function<void(reference &)> apply;
};

const char *MODEL_START = R"(
  routines = ...
  font = {}
  -- One thread for the display task, one for everything else.
  local function thread()
    return coroutine.create(function(f) while true do f() f = coroutine.yield() end end)
  end
  display, other = thread(), thread()
  function on(co, f)
    local ok, err = coroutine.resume(co, f)
    assert(ok, err)
  end
  local images = {}
  function image(text)
    images[text] = images[text] or routines.text_image(%u, 0, text, font, %u, %u, 255, 255, 255)
    return images[text]
  end
  swap_buffers()
)";

// What the display draws, which the next frame compares with.
struct scene {
    std::string rows[TEXT_ROWS];
    uint32_t cursor_x = 0, cursor_y = 1;
    unsigned readout = 0;
};

class Model {
public:
    explicit Model(unsigned seed) : random(seed) {}

    void run(unsigned frames)
    {
        for (unsigned frame = 0; frame < frames; frame++) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            period();
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }

private:
    std::mt19937 random;
    reference ref;
    scene shown;
    std::vector<step> steps;

    uint32_t below(uint32_t n) { return (uint32_t)(random() % n); }
    bool one_in(uint32_t n) { return below(n) == 0; }

    std::string random_text()
    {
        std::string text;
        for (uint32_t i = below(LONGEST_TEXT + 1); i > 0; i--)
            text += below(4) == 0 ? ' ' : GLYPHS[below(GLYPH_COUNT)][0][0];
        return text;
    }

    void add(bool display, const std::string &lua, std::function<void(reference &)> apply)
    {
        steps.push_back({display, lua, std::move(apply)});
    }

    void hline(bool display, uint32_t x1, uint32_t y, uint32_t x2, uint32_t r, uint32_t g,
               uint32_t b)
    {
        char lua[96];
        snprintf(lua, sizeof lua, "routines.draw_hline(%u, %u, %u, %u, %u, %u)", x1, y, x2, r, g, b);
        add(display, lua, [=](reference &f) { f.hline(x1, y, x2, pixel_value(r, g, b)); });
    }

    void vline(bool display, uint32_t x, uint32_t y1, uint32_t y2, uint32_t r, uint32_t g,
               uint32_t b)
    {
        char lua[96];
        snprintf(lua, sizeof lua, "routines.draw_vline(%u, %u, %u, %u, %u, %u)", x, y1, y2, r, g, b);
        add(display, lua, [=](reference &f) { f.vline(x, y1, y2, pixel_value(r, g, b)); });
    }

    void pixel(bool display, uint32_t x, uint32_t y, uint32_t r, uint32_t g, uint32_t b)
    {
        char lua[64];
        snprintf(lua, sizeof lua, "putpixel(%u, %u, %u, %u, %u)", x, y, r, g, b);
        add(display, lua, [=](reference &f) { f.put(x, y, pixel_value(r, g, b)); });
    }

    // A text as the display draws it: as one draw_text, from its kept
    // image (made at PAD), or glyph by glyph; the same pixels each way.
    void text(uint32_t x, uint32_t y, const std::string &text)
    {
        std::string lua;
        uint32_t way = below(3);
        switch (x == PAD || way != 1 ? way : 0) {
        case 0:
            lua = "routines.draw_text(" + std::to_string(x) + ", " + std::to_string(y) + ", '"
                  + text + "', font, " + std::to_string(CELL) + ", " + std::to_string(LINE)
                  + ", 255, 255, 255)";
            break;
        case 1:
            lua = "assert(routines.draw_image(image('" + text + "'), " + std::to_string(y) + "))";
            break;
        default:
            for (size_t i = 0; i < text.size(); i++) {
                if (text[i] != ' ')
                    lua += "routines.draw_glyph(" + std::to_string(x + i * CELL) + ", "
                           + std::to_string(y) + ", font['" + text[i] + "'], 255, 255, 255) ";
            }
        }
        add(true, lua, [=](reference &f) { f.text(x, y, text, pixel_value(255, 255, 255)); });
    }

    void cursor(uint32_t column, uint32_t row)
    {
        uint32_t x = PAD + column * CELL, y = row * LINE - 2;
        hline(true, x, y, x + 1, 255, 255, 255);
        hline(true, x, y + 9, x + 1, 255, 255, 255);
        vline(true, x, y, y + 9, 255, 255, 255);
        vline(true, x + 1, y, y + 9, 255, 255, 255);
    }

    static std::string box(uint32_t first_row, uint32_t last_row, uint32_t first_x,
                           uint32_t last_x)
    {
        return std::to_string(first_row) + ", " + std::to_string(last_row) + ", "
               + std::to_string(first_x) + ", " + std::to_string(last_x) + ", ";
    }

    // The box a text's glyphs reach, its last one as wide as any; now and
    // then whole rows.
    std::string text_box(uint32_t x, uint32_t y, const std::string &text)
    {
        if (text.empty())
            return "";
        uint32_t last_x = one_in(4) ? W - 1 : x + ((uint32_t)text.size() - 1) * CELL + 8 - 1;
        return box(y, y + GLYPH_ROWS - 1, one_in(4) ? 0 : x, last_x);
    }

    std::string cursor_box(const scene &at)
    {
        uint32_t x = PAD + at.cursor_x * CELL, y = at.cursor_y * LINE - 2;
        return box(y, y + 9, x, x + 1);
    }

    static std::string readout(const scene &at)
    {
        return std::string("abc") + "abcw"[at.readout % 4] + "t" + "acb"[at.readout / 4 % 3];
    }

    // The display's frame: its boxes, then every drawing call of the scene.
    void draw(const scene &now, bool whole)
    {
        std::string bands;
        if (!whole) {
            bands = text_box(READOUT_X, READOUT_Y, readout(now));
            for (uint32_t row = 0; row < TEXT_ROWS; row++) {
                if (now.rows[row] != shown.rows[row]) {
                    bands += text_box(PAD, (row + 1) * LINE, shown.rows[row]);
                    bands += text_box(PAD, (row + 1) * LINE, now.rows[row]);
                }
            }
            bands += cursor_box(shown) + cursor_box(now);
            bands.resize(bands.size() - 2);
        }
        add(true, "routines.frame_begin(" + bands + ")", [](reference &) {});
        hline(true, 0, 0, W - 1, 255, 255, 255);
        hline(true, 0, H - 1, W - 1, 255, 255, 255);
        vline(true, 0, 0, H - 1, 255, 255, 255);
        vline(true, W - 1, 0, H - 1, 255, 255, 255);
        text(READOUT_X, READOUT_Y, readout(now));
        for (uint32_t row = 0; row < TEXT_ROWS; row++)
            text(PAD, (row + 1) * LINE, now.rows[row]);
        pixel(true, W - 3, H - 3, 9, 8, 7);
        cursor(now.cursor_x, now.cursor_y);
    }

    // Another thread's outline, anywhere on the screen.
    void foreign()
    {
        uint32_t x = below(W - 20), y = below(H - 12), side = 1 + below(18), tall = 1 + below(10);
        uint32_t r = below(256), g = below(256), b = below(256);
        switch (below(3)) {
        case 0:
            hline(false, x, y, x + side, r, g, b);
            hline(false, x, y + tall, x + side, r, g, b);
            vline(false, x, y, y + tall, r, g, b);
            vline(false, x + side, y, y + tall, r, g, b);
            break;
        case 1:
            pixel(false, x, y, r, g, b);
            break;
        default:
            hline(false, x, y, x + side, r, g, b);
        }
    }

    void run_steps(size_t first, size_t end)
    {
        std::string chunk;
        for (size_t i = first; i < end; i++) {
            chunk += std::string("on(") + (steps[i].display ? "display" : "other") + ", function() "
                     + steps[i].lua + " end)\n";
            steps[i].apply(ref);
        }
        ASSERT_EQ(run_lua(chunk), "");
    }

    // In the screen's channel order.
    void screen_is_reference(const char *when)
    {
        std::vector<uint32_t> shown_pixels(W * H), expected(W * H);
        memcpy(shown_pixels.data(), screen, sizeof screen);
        pixels_convert(expected.data(), ref.pixels.data(), W * H, framebuffer_channels);
        for (uint32_t i = 0; i < W * H; i++) {
            ASSERT_EQ(shown_pixels[i], expected[i])
                << when << ": pixel (" << i % W << ", " << i / W << ")";
        }
    }

    // The display swaps; or the frame is dropped, the screen left as it was.
    void swap(bool dropped)
    {
        uint64_t address = framebuffer;
        if (dropped)
            framebuffer = 0;
        ASSERT_EQ(run_lua("on(display, swap_buffers)"), "");
        framebuffer = address;
        if (!dropped)
            screen_is_reference("after the display's swap");
        ref.clear();
    }

    void period()
    {
        scene now = shown;
        now.readout++;
        for (auto &row : now.rows) {
            if (one_in(4))
                row = random_text();
        }
        if (one_in(3)) {
            now.cursor_x = below(LONGEST_TEXT);
            now.cursor_y = 1 + below(TEXT_ROWS);
        }
        steps.clear();
        uint32_t kind = below(20);
        bool whole = kind == 0, failing = kind == 1, dropped = kind == 2, swapped_before = kind == 3;
        bool cleared = kind == 4;
        draw(now, whole);
        if (failing) {
            // Part of the frame, then the failure path: black, and all of it again.
            steps.resize(1 + below((uint32_t)steps.size()));
            add(true, "clear_screen()", [](reference &f) { f.clear(); });
            draw(now, true);
        }
        // Other threads' stores before the display begins, between any two
        // of its stores, and after its last.
        size_t before = below(4);
        for (size_t i = 0; i < before; i++)
            foreign();
        std::rotate(steps.begin(), steps.end() - (ptrdiff_t)before, steps.end());
        for (uint32_t i = below(6); i > 0; i--) {
            size_t at = before + below((uint32_t)(steps.size() - before) + 1);
            size_t count = steps.size();
            foreign();
            std::rotate(steps.begin() + (ptrdiff_t)at, steps.begin() + (ptrdiff_t)count,
                        steps.end());
        }
        if (cleared) {
            // Another thread clears the screen at any point of the frame.
            size_t at = below((uint32_t)steps.size() + 1);
            add(false, "clear_screen()", [](reference &f) { f.clear(); });
            std::rotate(steps.begin() + (ptrdiff_t)at, steps.end() - 1, steps.end());
        }
        if (swapped_before) {
            // Another thread swaps before the display begins.
            run_steps(0, before);
            ASSERT_EQ(run_lua("on(other, swap_buffers)"), "");
            screen_is_reference("after another thread's swap");
            ref.clear();
            run_steps(before, steps.size());
        } else {
            run_steps(0, steps.size());
        }
        swap(dropped);
        shown = now;
    }
};

}  // namespace retained

void model_run(unsigned seed, channel_positions channels)
{
    using namespace retained;
    SCOPED_TRACE("seed " + std::to_string(seed));
    memset(screen, 0xaa, sizeof screen);
    char start[1024];
    snprintf(start, sizeof start, MODEL_START, PAD, CELL, LINE);
    ASSERT_EQ(boot_system_on(start, W, H, screen), 0);
    std::string glyphs;
    for (const auto &glyph : GLYPHS)
        glyphs += std::string("font['") + glyph[0] + "'] = [[\n" + glyph[1] + "]] ";
    ASSERT_EQ(run_lua(glyphs), "");
    framebuffer_channels = channels;
    Model(seed).run(300);
    framebuffer_channels = BACKBUFFER_CHANNELS;
}

TEST(FramebufferRetained, EverySwapShowsThePeriodsStoresOnBlack)
{
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u})
        model_run(seed, BACKBUFFER_CHANNELS);
}

TEST(FramebufferRetained, EverySwapShowsThemInAnotherChannelOrder)
{
    model_run(8, {0, 8, 16});
}
