#include <gtest/gtest.h>
#include <string.h>

#include "fake_machine.h"
#include "kernel_support.h"
#include "loader.h"
#include "main.h"

namespace {

struct match_case {
    std::string name;
    const char *chunk;  // nullptr: no match
};

const match_case match_cases[] = {
    {"font", "font"},
    {"fo", "font"},
    {"f", "font"},
    {std::string("font\0", 5), "font"},  // the terminating zero counts
    {std::string("font\0x", 6), nullptr},
    {"fonts", nullptr},
    {"font.lua", nullptr},
    {"quillbase", "quillbase"},
    {"q", "quillbase"},
    {"", "quillbase"},  // every record matches: the last wins
    {"12", nullptr},
    {"Font", nullptr},
    // A module whose name begins a later one's is found only with its zero.
    {"files", "filesystem"},
    {std::string("files\0", 6), "files"},
    {"file", "filesystem"},
    {"filesystem", "filesystem"},
};

TEST(Loader, NameMatching)
{
    for (const match_case &c : match_cases) {
        SCOPED_TRACE(c.name);
        const embedded_chunk *chunk = embedded_chunk_find(c.name.data(), c.name.size());
        if (c.chunk == nullptr)
            EXPECT_EQ(chunk, nullptr);
        else
            EXPECT_STREQ(chunk ? chunk->name : "(none)", c.chunk);
    }
}

// Whatever the table holds: each record is found by its whole name, and the
// empty name selects the record main runs, the last one, named quillbase.
TEST(Loader, TheEmptyNameSelectsTheMainChunk)
{
    for (size_t i = 0; i < embedded_chunk_count; i++) {
        const embedded_chunk &chunk = embedded_chunks[i];
        SCOPED_TRACE(chunk.name);
        EXPECT_EQ(embedded_chunk_find(chunk.name, strlen(chunk.name) + 1), &chunk);
    }
    const embedded_chunk &main_chunk = embedded_main_chunk();
    EXPECT_EQ(&main_chunk, &embedded_chunks[embedded_chunk_count - 1]);
    EXPECT_EQ(embedded_chunk_find("", 0), &main_chunk);
    EXPECT_STREQ(main_chunk.name, "quillbase");
}

// A main chunk that counts its runs and installs loader as require's
// second searcher, as the userland does.
const char *MAIN_CHUNK = R"(
    runs = (runs or 0) + 1
    package.searchers[2] = function(name) return loader, name end
    return {runs = runs}
)";

class LoaderLua : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_font_chunk("fonts_made = (fonts_made or 0) + 1 return {glyph = 'A'}");
        ASSERT_EQ(boot_system(MAIN_CHUNK), 0);
        fake_machine.debug_breaks = 0;
    }
    std::string printed(const std::string &expression, std::string *value)
    {
        testing::internal::CaptureStdout();
        *value = lua_eval(expression);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(LoaderLua, RequireFindsTheFontOnce)
{
    EXPECT_EQ(lua_eval("require('font').glyph"), "A");
    EXPECT_EQ(lua_eval("require('font') == require('font') and fonts_made"), "1");
    // A prefix runs the chunk again, for a table of its own.
    EXPECT_EQ(lua_eval("require('fo') ~= require('font') and require('fo').glyph .. fonts_made"), "A2");
    EXPECT_EQ(lua_eval("package.loaded.fo.glyph"), "A");
}

TEST_F(LoaderLua, LongerNamesMatchNothing)
{
    EXPECT_EQ(lua_eval("require('fonts')"), "true");
    EXPECT_EQ(lua_eval("require('font.lua')"), "true");
    EXPECT_EQ(lua_eval("select('#', loader(12)) .. tostring(loader(12))"), "1nil");
    EXPECT_EQ(fake_machine.debug_breaks, 0u);
}

// Every call that selects the main chunk: the last argument is the name.
const char *const main_chunk_calls[] = {
    "loader('')", "loader()", "loader(nil)", "loader({})", "loader('quillbase')",
    "loader('q')", "loader('font', '')",
};

TEST_F(LoaderLua, TheMainChunkIsNotAModule)
{
    for (const char *call : main_chunk_calls) {
        SCOPED_TRACE(call);
        std::string value;
        std::string results = std::string("select('#', ") + call + ") .. tostring(" + call
                              + ") .. select(2, " + call + ")";
        EXPECT_EQ(printed(results, &value), "");
        EXPECT_EQ(value, "2nilnot a module");
    }
    EXPECT_EQ(lua_eval("require('quillbase')"), "true");
    EXPECT_EQ(lua_eval("runs"), "1");
    EXPECT_EQ(lua_eval("loader('font').glyph"), "A");
    EXPECT_EQ(fake_machine.debug_breaks, 0u);
}

// Font chunks that give no table: the loader prints "not a table" and
// leaves `answer` as the call's value. One that fails to load or run is
// also kept as the last error, with one debug break.
struct tableless_font {
    const char *chunk;
    const char *call;
    const char *answer;
    bool recorded;
};

const tableless_font tableless_fonts[] = {
    {"x = 1", "loader('font', 'font')", "font", false},
    {"return {", "require('font')", "[string \"font\"]:1: unexpected symbol near <eof>", true},
    {"error('no glyphs')", "loader('font')", "[string \"font\"]:1: no glyphs", true},
};

TEST_F(LoaderLua, FontsThatGiveNoTable)
{
    for (const tableless_font &c : tableless_fonts) {
        SCOPED_TRACE(c.chunk);
        set_font_chunk(c.chunk);
        last_error = nullptr;
        fake_machine.debug_breaks = 0;
        std::string value;
        EXPECT_EQ(printed(c.call, &value), "not a table\n");
        EXPECT_EQ(value, c.answer);
        EXPECT_STREQ(last_error, c.recorded ? c.answer : nullptr);
        EXPECT_EQ(fake_machine.debug_breaks, c.recorded ? 1u : 0u);
    }
}

TEST_F(LoaderLua, LastReturnValueWins)
{
    set_font_chunk("return 1, 2, {three = 3}");
    EXPECT_EQ(lua_eval("loader('font').three"), "3");
}

}  // namespace
