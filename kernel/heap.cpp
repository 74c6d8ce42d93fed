// The heap under Lua, SQLite and musl's malloc alike.
#include "heap.h"
#include "sqlite3.h"

// memsys5 hands out power-of-two multiples of this block size.
constexpr int HEAP_MIN_BLOCK = 64;
// The allocator takes its heap length and every request as a signed 32-bit count.
constexpr uint32_t HEAP_LENGTH_MAX = 0x7fffffff;

bool heap_init(char *start, uint64_t end)
{
    uint32_t length = heap_length((uintptr_t)start, end);
    if (length == 0)
        return false;
    sqlite3_config(SQLITE_CONFIG_HEAP, start, (int)length, HEAP_MIN_BLOCK);
    return true;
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
    return sqlite3_realloc(block, (int)new_size);
}
