// What the kernel takes from the Multiboot2 boot information: the graphics
// mode, the framebuffer's address and the end of the RAM that holds the image.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The VBE mode information block, in the VBE standard's layout.
struct __attribute__((packed)) vbe_mode_info_block {
    uint16_t mode_attributes;
    uint8_t window_a_attributes;
    uint8_t window_b_attributes;
    uint16_t window_granularity;
    uint16_t window_size;
    uint16_t window_a_segment;
    uint16_t window_b_segment;
    uint32_t window_function;
    uint16_t bytes_per_scan_line;
    uint16_t x_resolution;
    uint16_t y_resolution;
    uint8_t x_char_size;
    uint8_t y_char_size;
    uint8_t number_of_planes;
    uint8_t bits_per_pixel;
    uint8_t rest[230];
};
static_assert(sizeof(vbe_mode_info_block) == 256);
static_assert(offsetof(vbe_mode_info_block, bytes_per_scan_line) == 16);
static_assert(offsetof(vbe_mode_info_block, x_resolution) == 18);
static_assert(offsetof(vbe_mode_info_block, y_resolution) == 20);
static_assert(offsetof(vbe_mode_info_block, bits_per_pixel) == 25);

extern "C" {

// Set once by boot_info_parse; zero until then.
extern vbe_mode_info_block vbe_mode_info;
extern uint16_t display_width;
extern uint16_t display_height;
extern uint64_t framebuffer;
extern uint64_t ram_end;

// Walks the boot information at boot_info, bounded by its total_size.
void boot_info_parse(void);
}

// Walks boot information held in the size bytes at info, never reading past
// them nor past the information's own total_size.
void boot_info_walk(const uint8_t *info, size_t size);
