// heap_alloc over memsys5, on the heap that main configures over the fake
// RAM above the image.
#include <string.h>

#include <gtest/gtest.h>

#include "fake_machine.h"
#include "heap.h"
#include "kernel_support.h"
#include "main.h"
#include "sqlite3.h"

namespace {

class Heap : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(boot_system("return"), 0); }
    bool in_heap(const void *block)
    {
        return (const char *)block >= heap_start && (const char *)block < heap_start + FAKE_HEAP_SIZE;
    }
};

TEST_F(Heap, MainGaveTheRamToMemsys5)
{
    void *block = heap_alloc(nullptr, nullptr, 0, 100);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(in_heap(block));
    EXPECT_TRUE(in_heap(main_state));
    // Power-of-two multiples of the 64-byte minimum.
    EXPECT_EQ(sqlite3_msize(block), 128u);
    heap_alloc(nullptr, block, 100, 0);
}

TEST_F(Heap, SizeZeroFrees)
{
    sqlite3_int64 used = sqlite3_memory_used();
    EXPECT_EQ(heap_alloc(nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(sqlite3_memory_used(), used);
    void *block = heap_alloc(nullptr, nullptr, 0, 1000);
    EXPECT_GT(sqlite3_memory_used(), used);
    EXPECT_EQ(heap_alloc(nullptr, block, 1000, 0), nullptr);
    EXPECT_EQ(sqlite3_memory_used(), used);
}

TEST_F(Heap, RequestsBeyondASigned32BitCountFail)
{
    char *block = (char *)heap_alloc(nullptr, nullptr, 0, 64);
    ASSERT_NE(block, nullptr);
    memcpy(block, "kept", 5);
    const size_t sizes[] = {size_t{1} << 31, (size_t{1} << 32) + 64, SIZE_MAX};
    for (size_t size : sizes) {
        EXPECT_EQ(heap_alloc(nullptr, nullptr, 0, size), nullptr) << size;
        EXPECT_EQ(heap_alloc(nullptr, block, 64, size), nullptr) << size;
        EXPECT_STREQ(block, "kept");
    }
    heap_alloc(nullptr, block, 64, 0);
}

TEST_F(Heap, ShrinkingStaysInPlaceAndGrowingKeepsTheBytes)
{
    char *block = (char *)heap_alloc(nullptr, nullptr, 0, 4000);
    ASSERT_NE(block, nullptr);
    memset(block, 'x', 4000);
    EXPECT_EQ(heap_alloc(nullptr, block, 4000, 100), block);
    EXPECT_EQ(heap_alloc(nullptr, block, 100, 1), block);
    char *grown = (char *)heap_alloc(nullptr, block, 1, 100000);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[0], 'x');
    heap_alloc(nullptr, grown, 100000, 0);
}

TEST_F(Heap, ExhaustionFailsCleanly)
{
    EXPECT_EQ(heap_alloc(nullptr, nullptr, 0, FAKE_HEAP_SIZE), nullptr);
    EXPECT_EQ(lua_eval("pcall(string.rep, 'x', 64 * 1024 * 1024)"), "false");
    EXPECT_EQ(lua_eval("#string.rep('x', 1000)"), "1000");
}

}  // namespace
