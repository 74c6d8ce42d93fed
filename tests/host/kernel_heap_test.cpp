// heap_alloc over memsys5, on the heap that main configures over the fake
// RAM above the image.
#include <string.h>
#include <vector>

#include <gtest/gtest.h>

#include "fake_machine.h"
#include "heap.h"
#include "kernel_support.h"
#include "main.h"
#include "sqlite3.h"

namespace {

class Heap : public ::testing::Test {
protected:
    // The system boots once for the whole suite, so the cases share one heap and one Lua state.
    // Each case frees the blocks it takes, since later ones compare usage or fill the heap.
    static void SetUpTestSuite() { ASSERT_EQ(boot_system("return"), 0); }
    bool in_heap(const void *block)
    {
        return (const char *)block >= heap_start && (const char *)block < heap_start + FAKE_HEAP_SIZE;
    }
};

TEST_F(Heap, MainGaveTheRamToMemsys5)
{
    // The arguments follow Lua's allocator: user data, old block, old size, new size. A null block
    // asks for a new one.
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
    // Usage is compared with this baseline, not with zero, because the Lua state already occupies
    // part of the heap.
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
    // The first size is one more than a signed 32-bit count can hold. Cut to 32 bits, the second
    // would be 64 and seem to succeed, and the last would be -1.
    const size_t sizes[] = {size_t{1} << 31, (size_t{1} << 32) + 64, SIZE_MAX};
    for (size_t size : sizes) {
        EXPECT_EQ(heap_alloc(nullptr, nullptr, 0, size), nullptr) << size;
        // A failed resize leaves the old block allocated with its bytes, so the caller still owns
        // it and frees it below.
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
    // The old size given is 1, so only the first byte has to survive the move, and only that one
    // is checked.
    char *grown = (char *)heap_alloc(nullptr, block, 1, 100000);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[0], 'x');
    heap_alloc(nullptr, grown, 100000, 0);
}

TEST_F(Heap, ExhaustionFailsCleanly)
{
    EXPECT_EQ(heap_alloc(nullptr, nullptr, 0, FAKE_HEAP_SIZE), nullptr);
    // pcall turns Lua's memory error into false; the next line shows that the state still works
    // afterwards.
    EXPECT_EQ(lua_eval("pcall(string.rep, 'x', 64 * 1024 * 1024)"), "false");
    EXPECT_EQ(lua_eval("#string.rep('x', 1000)"), "1000");
}

// The console's reserve. A fill takes the heap in pieces a sixteenth of
// the reserve, so that the reserve alone holds sixteen of them.
constexpr size_t FILL_PIECE = HEAP_CONSOLE_RESERVE / 16;

// The loop ends at the first refusal, so every fill leaves a failed request behind, which the next
// heap_tend_reserve reacts to.
std::vector<void *> fill_heap()
{
    std::vector<void *> pieces;
    while (void *piece = heap_alloc(nullptr, nullptr, 0, FILL_PIECE))
        pieces.push_back(piece);
    return pieces;
}

void free_all(std::vector<void *> &pieces)
{
    for (void *piece : pieces)
        heap_alloc(nullptr, piece, FILL_PIECE, 0);
    pieces.clear();
}

// Whatever earlier cases failed, the reserve is held again once memory is back.
bool reserve_held_again()
{
    // After a failure the first call may only let the reserve go and return false; the second can
    // then take it again.
    return heap_tend_reserve() || heap_tend_reserve();
}

TEST_F(Heap, ReserveIsLetGoOnlyByTheSystemAfterAFailure)
{
    ASSERT_TRUE(reserve_held_again());
    EXPECT_TRUE(heap_tend_reserve()) << "held while nothing failed";
    std::vector<void *> program = fill_heap();
    // Lua collects and asks again at once: the program gets no more.
    EXPECT_EQ(heap_alloc(nullptr, nullptr, 0, FILL_PIECE), nullptr);
    EXPECT_FALSE(heap_tend_reserve()) << "let go after the failure";
    std::vector<void *> console = fill_heap();
    EXPECT_GE(console.size(), 16u) << "the reserve's megabyte is free";
    EXPECT_FALSE(heap_tend_reserve()) << "the console's own failure, with nothing held";
    free_all(console);
    free_all(program);
    // One call is enough here, because the call before the frees already dealt with the console's
    // failure.
    EXPECT_TRUE(heap_tend_reserve());
}

TEST_F(Heap, ReserveIsTakenAgainOnlyWithAsMuchAgainFree)
{
    ASSERT_TRUE(reserve_held_again());
    std::vector<void *> program = fill_heap();
    ASSERT_FALSE(heap_tend_reserve());
    // The console fills what the reserve gave as well.
    std::vector<void *> console = fill_heap();
    EXPECT_FALSE(heap_tend_reserve()) << "nothing held, nothing taken";
    EXPECT_FALSE(heap_tend_reserve()) << "the heap is still full";
    free_all(console);
    // The console's pieces give back roughly one reserve, but taking it needs two: one to hold and
    // one left free.
    EXPECT_FALSE(heap_tend_reserve()) << "taking it would leave the console nothing";
    void *megabyte = heap_alloc(nullptr, nullptr, 0, HEAP_CONSOLE_RESERVE);
    EXPECT_NE(megabyte, nullptr) << "and the failed attempt kept nothing";
    heap_alloc(nullptr, megabyte, HEAP_CONSOLE_RESERVE, 0);
    free_all(program);
    EXPECT_TRUE(heap_tend_reserve());
}

}  // namespace
