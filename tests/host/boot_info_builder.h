// Multiboot2 boot information built in memory, for the host tests and the
// host benchmark, which boot the kernel's main without a loader.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vector>

#include "multiboot2.h"

constexpr uint64_t MIB = 0x100000;

struct mmap_entry {
    uint64_t base;
    uint64_t length;
    uint32_t type;
};

// A framebuffer tag's description of its mode; by default the 1024x768
// direct-RGB mode of 32 bits in the usual channel order, as GRUB gives it.
struct framebuffer_mode {
    uint64_t address;
    uint32_t width = 1024, height = 768, pitch = 4096;
    uint8_t bits_per_pixel = 32, type = MULTIBOOT2_FRAMEBUFFER_RGB;
    uint8_t red_position = 16, green_position = 8, blue_position = 0;
    uint8_t red_size = 8, green_size = 8, blue_size = 8;
    uint32_t tag_size = MULTIBOOT2_FRAMEBUFFER_TAG_SIZE;
};

// Multiboot2 boot information, tag by tag; bytes() ends it with an end tag
// and fills in total_size.
class boot_info_builder {
public:
    boot_info_builder();
    boot_info_builder &vbe(uint16_t width, uint16_t height, uint16_t pitch, uint8_t bits_per_pixel);
    boot_info_builder &framebuffer(uint64_t address);
    boot_info_builder &framebuffer(const framebuffer_mode &mode);
    boot_info_builder &mmap(const std::vector<mmap_entry> &entries,
                            uint32_t entry_size = MULTIBOOT2_MMAP_ENTRY_SIZE);
    // A tag of any type whose size field says size (at least 8) and whose
    // body is zero; the next tag starts at the next multiple of 8.
    boot_info_builder &raw(uint32_t type, uint32_t size);
    const std::vector<uint8_t> &bytes();

private:
    size_t begin_tag(uint32_t type, uint32_t size);
    void put32(size_t at, uint32_t value);
    void put64(size_t at, uint64_t value);
    std::vector<uint8_t> data_;
    bool ended_ = false;
};
