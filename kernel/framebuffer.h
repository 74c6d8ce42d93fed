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

// Stores one pixel as blue, green, red, 0 (the low 8 bits of each
// component) at bytes_per_pixel * x + y * pitch, computed in wrapping
// 32-bit arithmetic. Returns false, storing nothing, when those four bytes
// are not all inside the buffer.
bool pixel_store(uint8_t *buffer, uint32_t size, uint32_t pitch, uint32_t bytes_per_pixel,
                 uint32_t x, uint32_t y, uint32_t r, uint32_t g, uint32_t b);

void backbuffer_clear(void);

// Host functions.
int clear_screen(lua_State *L);
int putpixel(lua_State *L);
int swap_buffers(lua_State *L);
