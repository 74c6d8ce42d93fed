// The heap under Lua, SQLite and musl's malloc alike.
#include "heap.h"
#include "sqlite3.h"

// memsys5 hands out power-of-two multiples of this block size.
constexpr int HEAP_MIN_BLOCK = 64;
// The allocator takes its heap length and every request as a signed 32-bit count.
constexpr uint32_t HEAP_LENGTH_MAX = 0x7fffffff;

// One buddy block kept back, so that a console whose programs filled the
// heap can still read, compile and run a command and say what happened.
static void *console_reserve;
// Set by Lua's allocator when a request failed; heap_tend_reserve lets the
// reserve go in answer, at a point where no program runs.
static bool allocation_failed;

bool heap_init(char *start, uint64_t end)
{
    uint32_t length = heap_length((uintptr_t)start, end);
    if (length == 0)
        return false;
    sqlite3_config(SQLITE_CONFIG_HEAP, start, (int)length, HEAP_MIN_BLOCK);
    heap_tend_reserve();
    return true;
}

// Memory is back when the reserve and as much again are free, so that
// taking it leaves the console room for the command that freed it.
static void *reserve_take()
{
    void *reserve = sqlite3_malloc(HEAP_CONSOLE_RESERVE);
    void *spare = sqlite3_malloc(HEAP_CONSOLE_RESERVE);
    if (spare == nullptr) {
        sqlite3_free(reserve);
        return nullptr;
    }
    sqlite3_free(spare);
    return reserve;
}

bool heap_tend_reserve()
{
    if (allocation_failed) {
        allocation_failed = false;
        sqlite3_free(console_reserve);
        console_reserve = nullptr;
    } else if (console_reserve == nullptr) {
        console_reserve = reserve_take();
    }
    return console_reserve != nullptr;
}

uint32_t heap_length(uint64_t start, uint64_t end)
{
    if (end <= start)
        return 0;
    uint64_t length = end - start;
    return length > HEAP_LENGTH_MAX ? HEAP_LENGTH_MAX : (uint32_t)length;
}

// Lua relies on shrinking never failing: memsys5 returns the same block
// whenever the new size fits in it.
void *heap_alloc(void *, void *block, size_t, size_t new_size)
{
    if (new_size == 0) {
        sqlite3_free(block);
        return nullptr;
    }
    // Larger requests would arrive truncated and get a short block.
    if (new_size > HEAP_LENGTH_MAX)
        return nullptr;
    void *moved = sqlite3_realloc(block, (int)new_size);
    // The reserve is not let go here: Lua collects and asks again at once,
    // and the program that filled the heap would have the reserve too.
    if (moved == nullptr)
        allocation_failed = true;
    return moved;
}
