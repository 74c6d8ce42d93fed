#include <string.h>

#include "boot_info.h"
#include "boot_info_builder.h"

boot_info_builder::boot_info_builder() : data_(8, 0) {}

size_t boot_info_builder::begin_tag(uint32_t type, uint32_t size)
{
    size_t at = data_.size();
    data_.resize(at + ((size + 7) & ~size_t{7}), 0);
    put32(at, type);
    put32(at + 4, size);
    return at;
}

void boot_info_builder::put32(size_t at, uint32_t value)
{
    memcpy(&data_[at], &value, sizeof value);
}

void boot_info_builder::put64(size_t at, uint64_t value)
{
    memcpy(&data_[at], &value, sizeof value);
}

boot_info_builder &boot_info_builder::vbe(uint16_t width, uint16_t height, uint16_t pitch,
                                          uint8_t bits_per_pixel)
{
    size_t tag = begin_tag(MULTIBOOT2_TAG_VBE, 784);
    vbe_mode_info_block block = {};
    block.bytes_per_scan_line = pitch;
    block.x_resolution = width;
    block.y_resolution = height;
    block.bits_per_pixel = bits_per_pixel;
    memcpy(&data_[tag + 528], &block, sizeof block);
    return *this;
}

boot_info_builder &boot_info_builder::framebuffer(uint64_t address)
{
    size_t tag = begin_tag(MULTIBOOT2_TAG_FRAMEBUFFER, 31);
    put64(tag + 8, address);
    return *this;
}

boot_info_builder &boot_info_builder::mmap(const std::vector<mmap_entry> &entries,
                                           uint32_t entry_size)
{
    // An entry_size of 0 still gets its entries laid out, 24 bytes apart.
    uint32_t stride = entry_size != 0 ? entry_size : 24;
    size_t tag = begin_tag(MULTIBOOT2_TAG_MMAP, 16 + stride * (uint32_t)entries.size());
    put32(tag + 8, entry_size);
    for (size_t i = 0; i < entries.size(); i++) {
        size_t at = tag + 16 + i * stride;
        put64(at, entries[i].base);
        put64(at + 8, entries[i].length);
        put32(at + 16, entries[i].type);
    }
    return *this;
}

boot_info_builder &boot_info_builder::raw(uint32_t type, uint32_t size)
{
    begin_tag(type, size);
    return *this;
}

const std::vector<uint8_t> &boot_info_builder::bytes()
{
    if (!ended_) {
        begin_tag(0, 8);
        put32(0, (uint32_t)data_.size());
        ended_ = true;
    }
    return data_;
}
