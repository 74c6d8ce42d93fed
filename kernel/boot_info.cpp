// The Multiboot2 boot information, walked once before anything is allocated
// (the loader may have put it where the heap will lie). Results are kept as
// copies; nothing points into the boot information afterwards.
#include <string.h>

#include "boot_info.h"
#include "machine.h"
#include "multiboot2.h"

constexpr uint64_t KERNEL_RAM_BASE = 0x100000;

extern "C" {
vbe_mode_info_block vbe_mode_info;
uint16_t display_width;
uint16_t display_height;
uint64_t framebuffer;
uint64_t ram_end;
}

// Tags are 8-byte aligned, their fields not always (and fuzzed input never).
static uint32_t read32(const uint8_t *p)
{
    uint32_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

static uint64_t read64(const uint8_t *p)
{
    uint64_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

static void vbe_tag(const uint8_t *tag, size_t size)
{
    if (size < MULTIBOOT2_VBE_MODE_INFO_OFFSET + sizeof vbe_mode_info)
        return;
    memcpy(&vbe_mode_info, tag + MULTIBOOT2_VBE_MODE_INFO_OFFSET, sizeof vbe_mode_info);
    display_width = vbe_mode_info.x_resolution;
    display_height = vbe_mode_info.y_resolution;
}

// Only an address that belongs to a mode already seen is taken: the display
// geometry comes from the VBE block alone.
static void framebuffer_tag(const uint8_t *tag, size_t size)
{
    if (size < MULTIBOOT2_FRAMEBUFFER_ADDR_OFFSET + sizeof framebuffer
        || vbe_mode_info.x_resolution == 0)
        return;
    framebuffer = read64(tag + MULTIBOOT2_FRAMEBUFFER_ADDR_OFFSET);
}

// Only the region the image was loaded into counts; the heap follows the
// image up to its end. Returns false for an entry size of 0, which would
// never advance.
static bool mmap_tag(const uint8_t *tag, size_t size)
{
    if (size < MULTIBOOT2_MMAP_ENTRIES_OFFSET)
        return true;
    size_t entry_size = read32(tag + MULTIBOOT2_MMAP_ENTRY_SIZE_OFFSET);
    if (entry_size == 0)
        return false;
    for (size_t at = MULTIBOOT2_MMAP_ENTRIES_OFFSET; at + MULTIBOOT2_MMAP_ENTRY_READ_SIZE <= size;
         at += entry_size) {
        const uint8_t *entry = tag + at;
        uint64_t base = read64(entry + MULTIBOOT2_MMAP_BASE_OFFSET);
        uint64_t length = read64(entry + MULTIBOOT2_MMAP_LENGTH_OFFSET);
        uint32_t type = read32(entry + MULTIBOOT2_MMAP_TYPE_OFFSET);
        if (type == MULTIBOOT2_MEMORY_AVAILABLE && base == KERNEL_RAM_BASE)
            ram_end = KERNEL_RAM_BASE + length;
    }
    return true;
}

// The loader's word is trusted only as far as it stays inside total_size:
// a tag that is too short to advance, or that reaches past the end, stops
// the walk with whatever was found before it.
void boot_info_walk(const uint8_t *info, size_t size)
{
    if (size < MULTIBOOT2_INFO_HEADER_SIZE)
        return;
    size_t end = read32(info);
    if (end > size)
        end = size;
    size_t offset = MULTIBOOT2_INFO_HEADER_SIZE;
    while (offset + MULTIBOOT2_TAG_HEADER_SIZE <= end) {
        const uint8_t *tag = info + offset;
        uint32_t type = read32(tag);
        size_t tag_size = read32(tag + 4);
        if (type == MULTIBOOT2_TAG_END || tag_size < MULTIBOOT2_TAG_HEADER_SIZE
            || tag_size > end - offset)
            return;
        switch (type) {
        case MULTIBOOT2_TAG_VBE:
            vbe_tag(tag, tag_size);
            break;
        case MULTIBOOT2_TAG_FRAMEBUFFER:
            framebuffer_tag(tag, tag_size);
            break;
        case MULTIBOOT2_TAG_MMAP:
            if (!mmap_tag(tag, tag_size))
                return;
            break;
        }
        offset += (tag_size + MULTIBOOT2_TAG_ALIGN - 1) & ~(MULTIBOOT2_TAG_ALIGN - 1);
    }
}

// With no boot information there is nothing to read: every result stays 0,
// and main finds no heap.
void boot_info_parse(void)
{
    if (boot_info == 0) {
        debug_break();
        return;
    }
    const uint8_t *info = (const uint8_t *)(uintptr_t)boot_info;
    boot_info_walk(info, read32(info));
}
