// The Lua sources built into the image. cmake/embed.cmake writes the table
// in C, so this header is C as well.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct embedded_chunk {
    const char *name;
    const unsigned char *data;  // exactly the file's bytes, with no terminating zero
    uint32_t size;
};

// The modules sorted by name, then the main chunk: last, so that the loader's
// "last match wins" gives it the empty name.
extern const struct embedded_chunk embedded_chunks[];
extern const size_t embedded_chunk_count;

#ifdef __cplusplus
}
#endif
