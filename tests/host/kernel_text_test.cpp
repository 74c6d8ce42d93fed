// The kernel's drawing routines against the Lua road: the userland's own
// drawchar, drawtext and rectangle, run once with the built-in putpixel
// (which hands the work to the kernel) and once with putpixel wrapped in a
// Lua function (which takes the Lua walk of today), must leave the same
// back buffer, byte for byte, reject as many pixels and fail alike.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_machine.h"
#include "framebuffer.h"
#include "kernel_support.h"
#include "main.h"

namespace {

constexpr uint16_t WIDTH = 40;
constexpr uint16_t HEIGHT = 24;
uint8_t screen[WIDTH * 4 * HEIGHT];

std::string file_text(const std::string &name)
{
    std::ifstream file(std::string(QB_USERLAND_DIR) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Loads the source as a chunk named name and leaves it in the global.
void load_global(const std::string &source, const char *name)
{
    lua_State *L = main_state;
    ASSERT_EQ(luaL_loadbuffer(L, source.data(), source.size(), name), LUA_OK) << lua_tostring(L, -1);
    lua_setglobal(L, name);
}

// The userland's drawing module, with the font from its file (so whatever
// glyphs it has are covered), the built-in putpixel and the kernel's
// routines, defines the drawing globals.
const char *DRAWING_START = R"(
  package.loaded.font = font()
  package.loaded.host = { putpixel = putpixel }
  package.loaded.kernel = routines
  kept = draw().install(_G)
  -- A text drawn from its kept image where the kernel keeps one.
  images_made = 0
  function draw_kept(x, y, text)
    local image = kept.image(x, y, text)
    if not image then
      return drawtext(x, y, text)
    end
    images_made = images_made + 1
    kept.draw(image)
  end
  kernel_putpixel = putpixel
  lua_putpixel = function(...) return kernel_putpixel(...) end
  -- Calls of the built-in putpixel itself, which the kernel road makes none of.
  putpixel_calls = 0
  debug.sethook(function()
    if debug.getinfo(2, "f").func == kernel_putpixel then
      putpixel_calls = putpixel_calls + 1
    end
  end, "c")
)";

struct drawing {
    std::vector<uint8_t> buffer;
    unsigned rejected;
    std::string error;
};

class Text : public ::testing::Test {
protected:
    void SetUp() override
    {
        boot(WIDTH, screen);
    }

    void boot(uint16_t width, uint8_t *buffer)
    {
        ASSERT_EQ(boot_system_on("routines = ...", width, HEIGHT, buffer), 0);
        load_global(file_text("font.lua"), "font");
        load_global(file_text("draw.lua"), "draw");
        ASSERT_EQ(run_lua(DRAWING_START), "");
    }

    drawing draw(const std::string &code, const char *road)
    {
        EXPECT_EQ(run_lua(std::string("putpixel = ") + road + " clear_screen() putpixel_calls = 0"), "");
        fake_machine.debug_breaks = 0;
        drawing d;
        d.error = run_lua(code);
        d.rejected = fake_machine.debug_breaks;
        d.buffer.assign(backbuffer, backbuffer + framebuffer_size);
        return d;
    }

    // Draws with both roads; returns the Lua road's drawing. Unless the code
    // leaves some of its work to Lua on purpose, the kernel road makes no
    // putpixel call.
    drawing same_on_both_roads(const std::string &code, bool all_in_kernel = true)
    {
        SCOPED_TRACE(code);
        drawing kernel = draw(code, "kernel_putpixel");
        if (all_in_kernel) {
            EXPECT_EQ(lua_eval("putpixel_calls"), "0") << "the kernel road made putpixel calls";
        }
        drawing lua = draw(code, "lua_putpixel");
        EXPECT_EQ(kernel.error, lua.error);
        EXPECT_EQ(kernel.rejected, lua.rejected);
        EXPECT_TRUE(kernel.buffer == lua.buffer) << "the back buffers differ";
        return lua;
    }

    std::string glyph_keys()
    {
        return lua_eval("(function() local keys = {} for k in pairs(require('font')) do "
                        "keys[#keys + 1] = k end table.sort(keys) return table.concat(keys) end)()");
    }
};

// Whole, fractional, negative, straddling the right edge and the bottom,
// wrapping in 32 bits, too large for a small whole number, not a number.
const char *positions[] = {
    "0, 0",         "3, 2",          "-2.5, 4.75", "34, 20",       "36.5, -3",     "-3, -5",
    "-0.5, -0.25",  "2^31 + 5, 1",   "2^32 - 2, 3", "2^53, 3",     "0/0, 7",       "-2^33 + 7.5, 2",
    "1e300, -1e300"};

// Components as putpixel reads them: truncated, modulo 256, numeric
// strings converted, anything else 0.
const char *colours[] = {"255, 255, 255", "1, 2, 3", "300, -1, 12.9", "'7', nil, 2^40 + 9",
                         "-0.5, 1e300, 0/0"};

TEST_F(Text, EveryGlyphEveryColourAwkwardPositions)
{
    std::string keys = glyph_keys();
    ASSERT_GE(keys.size(), 54u);
    unsigned rejected = 0;
    for (char c : keys)
        for (const char *position : positions)
            for (const char *colour : colours) {
                drawing d = same_on_both_roads(std::string("drawchar(") + position + ", string.char("
                                               + std::to_string((unsigned char)c) + "), " + colour + ")");
                EXPECT_EQ(d.error, "");
                rejected += d.rejected;
            }
    EXPECT_GT(rejected, 0u) << "no case reached past the buffer";
}

TEST_F(Text, WholeFontAsText)
{
    // Every glyph, a newline after every ninth, and bytes without a glyph.
    ASSERT_EQ(run_lua("local keys = {} for k in pairs(require('font')) do keys[#keys + 1] = k end "
                      "table.sort(keys) whole_font = table.concat(keys):gsub('.........', '%0\\n') "
                      ".. 'A\\t\\0\\n\\n*'"),
              "");
    unsigned rejected = 0;
    for (const char *position : positions) {
        drawing d = same_on_both_roads(std::string("drawtext(") + position + ", whole_font)");
        EXPECT_EQ(d.error, "");
        rejected += d.rejected;
    }
    EXPECT_GT(rejected, 0u) << "no case reached past the buffer";
}

struct drawing_case {
    const char *code;
    bool all_in_kernel;
};

// A font whose a is, at each lookup in turn, a and then b.
#define ALTERNATING_A                                                                     \
    "local f = require('font') local a = f.a f.a = nil local n = 0 "                    \
    "setmetatable(f, {__index = function(_, k) if k == 'a' then n = n + 1 "             \
    "return n % 2 == 1 and a or rawget(f, 'b') end end}) "

// What drawtext and drawchar do with other arguments and a changed font.
// Coordinates that are not numbers, glyphs that are not strings and texts
// too long for one kernel call go (partly) the Lua road on both.
const drawing_case text_cases[] = {
    {"drawtext(3, 4, 42)", true},
    {"drawtext(3, 4, nil)", true},
    {"drawtext(-7, 1.5, 'a\\nb\\n\\nc')", true},
    {"drawtext(1, 2, '\\n\\n')", true},
    {"drawtext('5', 2, 'ab')", false},
    {"drawtext(nil, 2, 'ab')", false},
    {"drawtext(0, 0, ('ab\\n'):rep(400))", false},
    {"drawchar('5', 2, 'a', 1, 2, 3)", false},
    {"drawchar(nil, 2, 'a', 1, 2, 3)", false},
    {"drawchar(1, 2, 'A', 1, 2, 3)", true},
    {"local f = require('font') local a = f.a f.a = '. .\\n .x.\\n\\n  .' "
     "drawtext(1.5, 2, 'aba') drawchar(20, 9, 'a', 4, 5, 6) f.a = a drawtext(1.5, 12, 'a')",
     true},
    {"local f = require('font') local b = f.b f.b = 42 "
     "local ok, e = pcall(drawtext, 3, 4, 'abc') f.b = b error(e, 0)",
     false},
    {"local f = require('font') local q = f.q f.q = false drawtext(3, 4, 'pqr') f.q = q", true},
    // A font whose lookups run code is asked at every byte, as drawchar asks.
    {ALTERNATING_A "drawtext(1, 2, 'aaaa') setmetatable(f, nil) f.a = a", true},
};

TEST_F(Text, OtherArgumentsAndChangedGlyphs)
{
    for (const drawing_case &c : text_cases)
        same_on_both_roads(c.code, c.all_in_kernel);
}

const drawing_case line_cases[] = {
    {"rectangle(-3.5, 2.25, 50, 30, 9, 8, 7)", true},
    {"rectangle(0, 0, WIDTH - 1, HEIGHT - 1, 255, 255, 255)", true},
    {"rectangle(30, 20, 12, 6, 1, 2, 3) rectangle(2^32 - 3, -2, 7, 4, 300, 2.5, -1)", true},
    {"rectangle(5, 4, 0, 0, 1, 2, 3) rectangle(6, 3, -4, 5, 1, 2, 3) rectangle(2, 2, 7, -1, 1, 2, 3)",
     true},
    {"rectangle(0/0, 3, 5, 5, 1, 2, 3) rectangle(4, 2, 0/0, 6, 1, 2, 3) rectangle(2^53, 1, 1, 4, 1, 2, 3)",
     true},
    {"rectangle(1, 2, 6, 5, 300, '7', nil) rectangle(3, 4, 2, 1)", true},
    {"rectangle(0, 2, 70000, 3, 1, 2, 3) rectangle(1, -70000, 3, 70001, 4, 5, 6)", false},
    {"rectangle('1', 2, 5, 5, 1, 2, 3)", false},
    {"rectangle(1, 2, 3, 4, 5, 6, 7) rectangle(1, 2, {}, 4, 5, 6, 7)", true},
    {"hline(10, 3, 10.5, 1, 2, 3) vline(4, 5, 5, 1, 2, 3) hline(5, 6, 4, 1, 2, 3)", true},
    {"vline(-2, -1e3, 30, 300, '7', nil) hline(2^32 - 3, 1, 2^32 + 4, 1, 2, 3)", true},
    {"hline(0/0, 2, 5, 1, 2, 3) vline(3, 1, 0/0, 1, 2, 3) vline(0.5, -0.5, 4.25, 1, 2, 3)", true},
    {"hline(0, 2, 70000, 1, 2, 3)", false},
    {"hline('1', 3, '9', 1, 2, 3)", false},
};

TEST_F(Text, Lines)
{
    ASSERT_EQ(run_lua("WIDTH, HEIGHT = DISPLAY_WIDTH, DISPLAY_HEIGHT"), "");
    for (const drawing_case &c : line_cases)
        same_on_both_roads(c.code, c.all_in_kernel);
}

// Texts kept as images, drawn with the kernel's putpixel, against drawtext
// on the Lua road: inside the buffer, wrapping past a row's end onto the
// next, overlapping cells (m), empty cells, several lines, off the buffer
// (where no image is kept), a changed glyph and one drawchar must handle.
const char *kept_cases[] = {
    "text(0, 0, 'ab')",
    "text(3, 2, 'mmq\\t a')",
    "text(30, 2, 'abcde')",
    "text(-2, 3, 'xyz')",
    "text(1, 0, 'ab\\ncd\\n')",
    "text(2.5, 1, 'ab')",
    "text(4, 20, 'ab')",
    "text(-3, -5, 'ab')",
    "text(5, 5, '')",
    "local f = require('font') local a = f.a f.a = '. .\\n .x.\\n\\n  .' "
    "text(1, 2, 'aba') f.a = a text(1, 12, 'a')",
    "local f = require('font') local b = f.b f.b = 42 local ok, e = pcall(text, 3, 4, 'abc') "
    "f.b = b error(e, 0)",
    ALTERNATING_A "text(1, 2, 'aaaa') setmetatable(f, nil) f.a = a",
};

// On the kernel road text is draw_kept, on the Lua road drawtext.
TEST_F(Text, KeptImagesDrawWhatDrawtextDraws)
{
    for (const char *code : kept_cases) {
        SCOPED_TRACE(code);
        drawing kernel = draw(std::string("text = draw_kept ") + code, "kernel_putpixel");
        EXPECT_EQ(lua_eval("putpixel_calls"), "0") << "the kernel road made putpixel calls";
        drawing lua = draw(std::string("text = drawtext ") + code, "lua_putpixel");
        EXPECT_EQ(kernel.error, lua.error);
        EXPECT_EQ(kernel.rejected, lua.rejected);
        EXPECT_TRUE(kernel.buffer == lua.buffer) << "the back buffers differ";
    }
    // Every text whose glyphs all lie inside the buffer at whole positions.
    EXPECT_EQ(lua_eval("images_made"), "8") << "texts kept";
}

TEST_F(Text, KeptImageDrawsAgainAsMade)
{
    drawing once = draw("image = kept.image(3, 2, 'mq') kept.draw(image)", "kernel_putpixel");
    drawing twice = draw("putpixel(1, 1, 9, 9, 9) kept.draw(image) kept.draw(image)", "kernel_putpixel");
    once.buffer[(1 * WIDTH + 1) * 4] = 9;
    once.buffer[(1 * WIDTH + 1) * 4 + 1] = 9;
    once.buffer[(1 * WIDTH + 1) * 4 + 2] = 9;
    EXPECT_TRUE(once.buffer == twice.buffer) << "the image does not draw as it was made";
    EXPECT_NE(run_lua("kept.draw({})"), "") << "a table passed for an image";
}

// An image drawn dy rows below (or above) where it was made stores what
// drawtext stores there: at whole dy that keep every pixel inside the
// buffer, including a text that wraps past a row's end; any other dy (off
// the top or the bottom, fractional, not a number) stores nothing.
struct moved_case {
    const char *code;
    bool drawn;
};

const moved_case moved_cases[] = {
    {"moved(0, 0, 'ab', 5)", true},
    {"moved(3, 9, 'mmq\\t a', -9)", true},
    {"moved(30, 2, 'abcde', 3)", true},
    {"moved(-2, 3, 'xyz', 1)", true},
    {"moved(1, 0, 'ab\\n', 2)", true},
    {"moved(5, 5, '', 100)", true},
    {"moved(0, 0, 'ab', 24)", false},
    {"moved(0, 10, 'ab', -11)", false},
    {"moved(4, 0, 'ab', 30)", false},
    {"moved(4, 2, 'ab', 0.5)", false},
    {"moved(4, 2, 'ab', 0/0)", false},
    {"moved(4, 2, 'ab', 2^53)", false},
    {"moved(4, 2, 'ab', -2^40)", false},
};

TEST_F(Text, KeptImagesMovedDrawWhatDrawtextDrawsThere)
{
    ASSERT_EQ(run_lua("function image_moved(x, y, text, dy) "
                      "  local image = assert(kept.image(x, y, text), 'no image kept') "
                      "  drawn = kept.draw(image, dy) "
                      "end "
                      "function drawtext_there(x, y, text, dy) drawtext(x, y + dy, text) end"),
              "");
    drawing blank = draw("", "kernel_putpixel");
    for (const moved_case &c : moved_cases) {
        SCOPED_TRACE(c.code);
        drawing kernel = draw(std::string("moved = image_moved ") + c.code, "kernel_putpixel");
        EXPECT_EQ(kernel.error, "");
        EXPECT_EQ(lua_eval("putpixel_calls"), "0") << "the kernel road made putpixel calls";
        EXPECT_EQ(lua_eval("drawn"), c.drawn ? "true" : "false");
        if (!c.drawn) {
            EXPECT_TRUE(kernel.buffer == blank.buffer) << "a refused image stored pixels";
            continue;
        }
        drawing lua = draw(std::string("moved = drawtext_there ") + c.code, "lua_putpixel");
        EXPECT_EQ(lua.error, "");
        EXPECT_EQ(lua.rejected, 0u);
        EXPECT_TRUE(kernel.buffer == lua.buffer) << "the back buffers differ";
    }
}

// draw_rows draws a console's rows from their images as a kept.draw of
// each in turn would, and stops where one has no image, or one that would
// leave the buffer, or at a row that is not a whole number.
TEST_F(Text, KeptRowsDrawAsEachImageInTurn)
{
    ASSERT_EQ(run_lua(R"(
        texts = {"ab", "c d", "ab", "xyz", "q", "new"}
        images = {}
        for i = 1, 5 do images[texts[i]] = kept.image(1, 0, texts[i]) end
        images.q = false
        function in_turn(first, last, height)
          stopped = last + 1
          for y = first, last do
            local image = images[texts[y]]
            if y % 1 ~= 0 or not (image and kept.draw(image, y * height)) then
              stopped = y
              return
            end
          end
        end
        function at_once(first, last, height)
          stopped = kept.draw_rows(images, texts, first, last, height)
        end
    )"), "");
    const struct {
        const char *rows;
        const char *stopped;
    } cases[] = {
        {"1, 4, 3", "5"}, {"1, 6, 3", "5"}, {"6, 6, 3", "6"}, {"2, 4, 4", "4"},
        {"1, 4, 6", "3"}, {"3, 2, 3", "3"}, {"1.5, 3, 3", "1.5"}, {"2, 3, -1", "2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rows);
        drawing one_by_one = draw(std::string("in_turn(") + c.rows + ")", "kernel_putpixel");
        EXPECT_EQ(one_by_one.error, "");
        EXPECT_EQ(lua_eval("stopped"), c.stopped);
        drawing all = draw(std::string("at_once(") + c.rows + ")", "kernel_putpixel");
        EXPECT_EQ(all.error, "");
        EXPECT_EQ(lua_eval("stopped"), c.stopped);
        EXPECT_TRUE(all.buffer == one_by_one.buffer) << "the back buffers differ";
    }
}

// An image is copied whole, black between its glyphs included, only where
// nothing was drawn since the clear; whatever any drawing left under it
// stays where drawtext would leave it. Wide enough that a marked block
// holds several pixels.
constexpr uint16_t WIDE = 400;
uint8_t wide_screen[WIDE * 4 * HEIGHT];

class WideText : public Text {
protected:
    void SetUp() override
    {
        boot(WIDE, wide_screen);
    }
};

const char *drawn_before[] = {
    "",
    "putpixel(7, 4, 1, 2, 3) putpixel(21, 9, 4, 5, 6)",
    "putpixel(395, 4, 1, 2, 3)",
    "hline(0, 6, 399, 7, 8, 9)",
    "vline(14, 0, 23, 7, 8, 9)",
    "rectangle(9, 3, 12, 8, 1, 1, 1)",
    "drawchar(12, 2, 'x', 9, 9, 9)",
    "drawtext(40, 1, 'q q')",
    "kept.draw(kept.image(13, 0, 'w w'), 3)",
    "moved(30, 0, 'ab ab', 2)",
};

TEST_F(WideText, KeptImagesKeepWhatWasDrawnBeneath)
{
    ASSERT_EQ(run_lua("function image_moved(x, y, text, dy) "
                      "  kept.draw(assert(kept.image(x, y, text), 'no image kept'), dy) "
                      "end "
                      "function drawtext_there(x, y, text, dy) drawtext(x, y + dy, text) end"),
              "");
    for (const char *before : drawn_before) {
        for (const char *code : {"moved(2, 0, 'ab cd ef gh', 2)", "moved(6, 8, 'mimi', -6)",
                                 "moved(380, 0, 'abcdefgh', 2)"}) {
            SCOPED_TRACE(std::string(before) + " then " + code);
            drawing kernel = draw(std::string("moved = image_moved ") + before + " " + code,
                                  "kernel_putpixel");
            drawing lua = draw(std::string("moved = drawtext_there ") + before + " " + code,
                               "lua_putpixel");
            EXPECT_EQ(kernel.error, "");
            EXPECT_EQ(lua.error, "");
            EXPECT_TRUE(kernel.buffer == lua.buffer) << "the back buffers differ";
        }
    }
}

// Images are kept only while drawtext would make the very stores they
// hold: with the system's drawing and the kernel's putpixel, and for the
// glyphs they were made from.
TEST_F(Text, KeptImagesFollowTheDrawingAndTheGlyphs)
{
    ASSERT_EQ(run_lua("first = kept.generation()"), "");
    EXPECT_NE(lua_eval("first"), "nil");
    const char *cases[][2] = {
        {"", "first"},
        {"putpixel = lua_putpixel", "nil"},
        {"local d = drawchar drawchar = function(...) return d(...) end", "nil"},
        {"drawtext = print", "nil"},
        {"setmetatable(require('font'), {})", "nil"},
        {"require('font').a = '.\\n'", "first + 1"},
        {"require('font').A = '.\\n'", "first + 1"},
        {"local f = require('font') f.a = nil", "first + 1"},
        {"require('font')['\\1'] = '.\\n'", "first + 1"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c[0]);
        std::string state = "local p, dc, dt, f = putpixel, drawchar, drawtext, require('font') "
                            "local a, A = f.a, f.A ";
        std::string restore = " putpixel, drawchar, drawtext = p, dc, dt setmetatable(f, nil) "
                              "f.a, f.A = a, A kept.generation() ";
        ASSERT_EQ(run_lua(state + c[0] + " after = kept.generation() again = kept.generation()"
                          + restore),
                  "");
        EXPECT_EQ(lua_eval("after"), lua_eval(c[1]));
        EXPECT_EQ(lua_eval("again"), lua_eval("after")) << "changed again without a change";
        ASSERT_EQ(run_lua("first = kept.generation()"), "");
    }
}

// same_entries reads the tables' parts itself: for tables built every way
// (array and hash parts, holes, keys set and cleared, keys of every kind,
// NaN values), it answers as the same walk written with next and rawget.
TEST_F(Text, SameEntriesAnswersAsAWalkWithNext)
{
    ASSERT_EQ(run_lua(R"(
        function walked(a, b)
          local count = 0
          for k, v in next, a do
            if not rawequal(rawget(b, k), v) then return false end
            count = count + 1
          end
          return count
        end
        local t = {}
        local function sparse() local s = {} s[1], s[3], s[1000] = 'a', 'c', 'z' return s end
        local function cleared() local c = {1, 2, 3, x = 4} c[2], c.x = nil, nil return c end
        local function grown() local g = {} for i = 1, 40 do g[i] = i end return g end
        local function hashed() local h = {} for i = 40, 1, -1 do h[i] = i end return h end
        local cases = {
          {{}, {}}, {{}, {1}}, {{1}, {}},
          {{1, 2, 3}, {1, 2, 3}}, {{1, 2, 3}, {1, 2, 4}}, {{1, 2, 3}, {1, 2, 3, 4}},
          {grown(), hashed()}, {hashed(), grown()},
          {sparse(), sparse()}, {sparse(), {'a', nil, 'c'}},
          {cleared(), {1, nil, 3}}, {{1, nil, 3}, cleared()},
          {{a = 1, b = 'x', [2.5] = true, [t] = t}, {a = 1, b = 'x', [2.5] = true, [t] = t}},
          {{[true] = 1, [false] = 0}, {[true] = 1}},
          {{x = 0/0}, {x = 0/0}}, {{x = 'a'}, {x = 'b'}}, {{x = 1}, {x = '1'}},
          {{[1] = 'a', [2^53] = 'b'}, {'a', [2^53] = 'b'}},
        }
        mismatches = {}
        for i, c in ipairs(cases) do
          local got, want = routines.same_entries(c[1], c[2]), walked(c[1], c[2])
          if got ~= want then
            mismatches[#mismatches + 1] = i .. ': ' .. tostring(got) .. ' for ' .. tostring(want)
          end
        end
        mismatches = table.concat(mismatches, '; ')
    )"), "");
    EXPECT_EQ(lua_eval("mismatches"), "");
}

}  // namespace
