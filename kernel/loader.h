// The Lua sources built into the image, and the host function that runs
// one of them by name.
#pragma once

#include <stddef.h>

#include "embedded_chunks.h"
#include "lua.hpp"

// The record that main runs; the loader refuses it.
const embedded_chunk &embedded_main_chunk(void);

// The last record of which the length bytes at name are a prefix (counting
// the record name's terminating zero byte), or null.
const embedded_chunk *embedded_chunk_find(const char *name, size_t length);

// Host function. A name that selects the main chunk gives nil and "not a
// module".
int loader(lua_State *L);
