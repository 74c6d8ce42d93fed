// The Lua sources built into the image, and the host function that runs
// one of them by name.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lua.hpp"

// Generated per image from the Lua sources: exactly the file's bytes.
extern "C" {
extern unsigned char quillbase_lua[];
extern const unsigned int quillbase_lua_size;
extern unsigned char font_lua[];
extern const unsigned int font_lua_size;
}

// The size is a reference because the lengths are defined in the generated
// files: that keeps the table a constant, with no initialiser to run.
struct embedded_chunk {
    const char *name;
    const unsigned char *data;
    const uint32_t &size;
};

constexpr size_t EMBEDDED_CHUNK_COUNT = 2;
extern const embedded_chunk embedded_chunks[EMBEDDED_CHUNK_COUNT];

// The last record of which the length bytes at name are a prefix (counting
// the record name's terminating zero byte), or null.
const embedded_chunk *embedded_chunk_find(const char *name, size_t length);

// Host function. A name that selects the main chunk gives nil and "not a
// module".
int loader(lua_State *L);
