// The one heap: the RAM from the end of the image to the end of the region
// it was loaded into, managed by SQLite's buddy allocator (memsys5). Lua
// allocates through heap_alloc; SQLite, and musl's malloc over it, through
// SQLite's own interface.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Hands SQLite the heap from start to end, before anything allocates
// (SQLite refuses configuration once it has initialised, which the first
// allocation makes it do). False, and nothing configured, when end is not
// above start.
bool heap_init(char *start, uint64_t end);

// The console's reserve, which heap_init takes first.
constexpr int HEAP_CONSOLE_RESERVE = 1 << 20;

// For the system to call where no program runs (a command or a task has
// just ended): lets the reserve go when one of Lua's allocations has
// failed since the last call, else takes it again once the reserve and as
// much again are free. True while the reserve is held.
bool heap_tend_reserve();

// Bytes of heap from start to end, capped at what the allocator's signed
// 32-bit length holds; 0 when end is not above start.
uint32_t heap_length(uint64_t start, uint64_t end);

extern "C" {
// Lua's allocator, over SQLite's buddy allocator.
void *heap_alloc(void *ud, void *block, size_t old_size, size_t new_size);
}
