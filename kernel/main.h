// The one Lua state, the heap under it, and the record of the last failure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lua.hpp"

extern "C" {
// The main thread of the one Lua state; null until main creates it.
extern lua_State *main_state;
// The message of the latest failed load or run, for a person stopped at
// the breakpoint that follows it; the system never reads it.
extern const char *last_error;

// Lua's allocator, over SQLite's buddy allocator.
void *heap_alloc(void *ud, void *block, size_t old_size, size_t new_size);
}

// Bytes of heap from start to end, capped at what the allocator's signed
// 32-bit length holds; 0 when end is not above start.
uint32_t heap_length(uint64_t start, uint64_t end);
