/*
 * Assembles a Multiboot2 information block in one growing byte vector. The tag methods reach
 * begin_tag, which appends zeroed, padded space and writes the type and size; each then fills in
 * its body relative to the offset it got back. They return the builder so that calls chain, and
 * the tags lie in call order. Add every tag before the first bytes(), which closes the block once
 * with the end tag and the total.
 */
#include <string.h>

#include <algorithm>

#include "boot_info.h"
#include "boot_info_builder.h"

boot_info_builder::boot_info_builder() : data_(MULTIBOOT2_INFO_HEADER_SIZE, 0) {}

// Returns an offset, not a pointer, because the next resize may move the vector's storage.
size_t boot_info_builder::begin_tag(uint32_t type, uint32_t size)
{
    size_t at = data_.size();
    // The space is rounded up but the size field is not: size 20 takes 24 bytes and still says 20.
    // Even size 4 takes 8, so both header words fit.
    data_.resize(at + ((size + MULTIBOOT2_TAG_ALIGN - 1) & ~size_t{MULTIBOOT2_TAG_ALIGN - 1}), 0);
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
    size_t tag = begin_tag(MULTIBOOT2_TAG_VBE, MULTIBOOT2_VBE_TAG_SIZE);
    // Fields not set below stay 0, so vbe(0, 0, 0, 0) gives a tag that is present but describes no
    // mode.
    vbe_mode_info_block block = {};
    block.bytes_per_scan_line = pitch;
    block.x_resolution = width;
    block.y_resolution = height;
    block.bits_per_pixel = bits_per_pixel;
    memcpy(&data_[tag + MULTIBOOT2_VBE_MODE_INFO_OFFSET], &block, sizeof block);
    return *this;
}

boot_info_builder &boot_info_builder::framebuffer(uint64_t address)
{
    return framebuffer(framebuffer_mode{.address = address});
}

// A tag_size below the full tag leaves out the fields beyond it.
boot_info_builder &boot_info_builder::framebuffer(const framebuffer_mode &mode)
{
    uint8_t full[MULTIBOOT2_FRAMEBUFFER_TAG_SIZE] = {};
    memcpy(full + MULTIBOOT2_FRAMEBUFFER_ADDR_OFFSET, &mode.address, sizeof mode.address);
    memcpy(full + MULTIBOOT2_FRAMEBUFFER_PITCH_OFFSET, &mode.pitch, sizeof mode.pitch);
    memcpy(full + MULTIBOOT2_FRAMEBUFFER_WIDTH_OFFSET, &mode.width, sizeof mode.width);
    memcpy(full + MULTIBOOT2_FRAMEBUFFER_HEIGHT_OFFSET, &mode.height, sizeof mode.height);
    full[MULTIBOOT2_FRAMEBUFFER_BPP_OFFSET] = mode.bits_per_pixel;
    full[MULTIBOOT2_FRAMEBUFFER_TYPE_OFFSET] = mode.type;
    uint8_t *colour = full + MULTIBOOT2_FRAMEBUFFER_COLOUR_OFFSET;
    colour[MULTIBOOT2_RGB_RED_POSITION] = mode.red_position;
    colour[MULTIBOOT2_RGB_RED_SIZE] = mode.red_size;
    colour[MULTIBOOT2_RGB_GREEN_POSITION] = mode.green_position;
    colour[MULTIBOOT2_RGB_GREEN_SIZE] = mode.green_size;
    colour[MULTIBOOT2_RGB_BLUE_POSITION] = mode.blue_position;
    colour[MULTIBOOT2_RGB_BLUE_SIZE] = mode.blue_size;
    size_t tag = begin_tag(MULTIBOOT2_TAG_FRAMEBUFFER, mode.tag_size);
    // A tag_size of 16 copies 8 bytes, just the address; one above the full tag leaves zeros
    // behind the copied fields. It must be at least the header size, since the subtraction is
    // unsigned.
    size_t body = std::min<size_t>(mode.tag_size, sizeof full) - MULTIBOOT2_TAG_HEADER_SIZE;
    memcpy(&data_[tag + MULTIBOOT2_TAG_HEADER_SIZE], full + MULTIBOOT2_TAG_HEADER_SIZE, body);
    return *this;
}

boot_info_builder &boot_info_builder::mmap(const std::vector<mmap_entry> &entries,
                                           uint32_t entry_size)
{
    // An entry_size of 0 still gets its entries laid out, as far apart as usual.
    uint32_t stride = entry_size != 0 ? entry_size : MULTIBOOT2_MMAP_ENTRY_SIZE;
    size_t tag = begin_tag(MULTIBOOT2_TAG_MMAP,
                           MULTIBOOT2_MMAP_ENTRIES_OFFSET + stride * (uint32_t)entries.size());
    // The caller's value goes in unchanged, even 0, while the tag size above counts the stride, so
    // the tag still covers its entries and the next one starts behind them.
    put32(tag + MULTIBOOT2_MMAP_ENTRY_SIZE_OFFSET, entry_size);
    for (size_t i = 0; i < entries.size(); i++) {
        size_t at = tag + MULTIBOOT2_MMAP_ENTRIES_OFFSET + i * stride;
        put64(at + MULTIBOOT2_MMAP_BASE_OFFSET, entries[i].base);
        put64(at + MULTIBOOT2_MMAP_LENGTH_OFFSET, entries[i].length);
        put32(at + MULTIBOOT2_MMAP_TYPE_OFFSET, entries[i].type);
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
        begin_tag(MULTIBOOT2_TAG_END, MULTIBOOT2_TAG_HEADER_SIZE);
        // Taken after the end tag is appended, so the total includes it: a builder without tags
        // gives 8 + 8 = 16.
        put32(0, (uint32_t)data_.size());
        ended_ = true;
    }
    return data_;
}
