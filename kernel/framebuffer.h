// The back buffer that Lua draws into, and the copy of it to the screen.
#pragma once

#include <stdint.h>

#include "lua.hpp"

extern "C" {
// The back buffer's bytes (a userdata kept alive by main) and the size of a
// frame in either buffer: y resolution times bytes per scan line.
extern uint8_t *backbuffer;
extern uint32_t framebuffer_size;
}

// Stores one pixel as blue, green, red, 0 at bytes_per_pixel * x + y * pitch,
// computed in wrapping 32-bit arithmetic. Returns false, storing nothing,
// when those four bytes are not all inside the buffer.
bool pixel_store(uint8_t *buffer, uint32_t size, uint32_t pitch, uint32_t bytes_per_pixel,
                 int64_t x, int64_t y, int64_t r, int64_t g, int64_t b);

void backbuffer_clear(void);

// Host functions.
int clear_screen(lua_State *L);
int putpixel(lua_State *L);
int swap_buffers(lua_State *L);
