// What the kernel takes from the Multiboot2 boot information: the graphics
// mode, the framebuffer's address and channel order, and the end of the RAM
// that holds the image.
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

// Where a 32-bit pixel keeps each colour channel, as the bit position of
// its low bit. The back buffer's order, and that of the VBE modes the BIOS
// gives, is red 16, green 8, blue 0.
struct channel_positions {
    uint8_t red, green, blue;
};
constexpr channel_positions BACKBUFFER_CHANNELS = {16, 8, 0};

constexpr bool same_channels(channel_positions a, channel_positions b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

extern "C" {

// Set once by boot_info_parse; zero until then.
extern vbe_mode_info_block vbe_mode_info;
extern uint16_t display_width;
extern uint16_t display_height;
extern uint64_t framebuffer;
extern channel_positions framebuffer_channels;
extern uint64_t ram_end;
// Why the framebuffer tag's mode was refused, or nullptr; main keeps it as
// its last_error.
extern const char *boot_info_refusal;

// Walks the boot information at boot_info, bounded by its total_size.
void boot_info_parse(void);
}

// Walks boot information held in the size bytes at info, never reading past
// them nor past the information's own total_size. The mode comes from the
// VBE tag where one describes a mode; else from the framebuffer tag (all
// that UEFI gives), refused with debug_break and boot_info_refusal unless
// it is direct RGB of 32 bits per pixel in whole-byte channels that fits
// the VBE block's 16-bit fields and lies below 4 GiB.
void boot_info_walk(const uint8_t *info, size_t size);
