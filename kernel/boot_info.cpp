// The Multiboot2 boot information, walked once before anything is allocated
// (the loader may have put it where the heap will lie). Results are kept as
// copies; nothing points into the boot information afterwards.
#include <string.h>

#include "boot_info.h"
#include "machine.h"
#include "multiboot2.h"
#include "x86_constants.h"

constexpr uint64_t KERNEL_RAM_BASE = 0x100000;
constexpr uint64_t IDENTITY_MAP_END = (uint64_t)IDENTITY_MAPPED_GIB << 30;
constexpr uint32_t MODE_BITS_PER_PIXEL = 32;
constexpr uint32_t CHANNEL_BITS = 8;
constexpr uint32_t MODE_FIELD_MAX = 0xFFFF;  // the VBE block's fields are 16 bits

// Why a framebuffer tag gives no mode, for a person at the breakpoint.
constexpr char TAG_TOO_SHORT[] = "framebuffer: its tag is too short to describe a mode";
constexpr char NOT_DIRECT_RGB[] = "framebuffer: indexed colour or text, not direct RGB";
constexpr char NOT_32_BITS[] = "framebuffer: not 32 bits per pixel";
constexpr char CHANNELS_NOT_BYTES[] = "framebuffer: colour channels are not whole bytes";
constexpr char GEOMETRY_UNUSABLE[] = "framebuffer: width, height or pitch out of range";
constexpr char BEYOND_IDENTITY_MAP[] = "framebuffer: not below 4 GiB";

extern "C" {
vbe_mode_info_block vbe_mode_info;
uint16_t display_width;
uint16_t display_height;
uint64_t framebuffer;
channel_positions framebuffer_channels = BACKBUFFER_CHANNELS;
uint64_t ram_end;
const char *boot_info_refusal;
}

// The last framebuffer tag seen while no VBE block described a mode.
struct framebuffer_tag_seen {
    const uint8_t *tag;
    size_t size;
};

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

// After a VBE block with a mode, only the address is taken: the geometry
// comes from that block alone, as the BIOS set it. Otherwise the tag is
// kept, to describe the mode itself if no VBE block follows.
static void framebuffer_tag(const uint8_t *tag, size_t size, framebuffer_tag_seen &seen)
{
    if (vbe_mode_info.x_resolution == 0) {
        seen = {tag, size};
        return;
    }
    if (size >= MULTIBOOT2_FRAMEBUFFER_ADDR_OFFSET + sizeof framebuffer)
        framebuffer = read64(tag + MULTIBOOT2_FRAMEBUFFER_ADDR_OFFSET);
}

// A channel the swap can move as a byte: 8 bits on a byte boundary.
static bool byte_channel(uint8_t position, uint8_t size)
{
    return size == CHANNEL_BITS && position % CHANNEL_BITS == 0
           && position < MODE_BITS_PER_PIXEL;
}

// The mode as the framebuffer tag alone describes it (UEFI's GOP gives no
// VBE block). Returns why it cannot be used, or nullptr once it is taken.
static const char *mode_from_framebuffer_tag(const uint8_t *tag, size_t size)
{
    if (size <= MULTIBOOT2_FRAMEBUFFER_TYPE_OFFSET)
        return TAG_TOO_SHORT;
    if (tag[MULTIBOOT2_FRAMEBUFFER_TYPE_OFFSET] != MULTIBOOT2_FRAMEBUFFER_RGB)
        return NOT_DIRECT_RGB;
    if (tag[MULTIBOOT2_FRAMEBUFFER_BPP_OFFSET] != MODE_BITS_PER_PIXEL)
        return NOT_32_BITS;
    if (size < MULTIBOOT2_FRAMEBUFFER_TAG_SIZE)
        return TAG_TOO_SHORT;
    const uint8_t *colour = tag + MULTIBOOT2_FRAMEBUFFER_COLOUR_OFFSET;
    channel_positions channels = {colour[MULTIBOOT2_RGB_RED_POSITION],
                                  colour[MULTIBOOT2_RGB_GREEN_POSITION],
                                  colour[MULTIBOOT2_RGB_BLUE_POSITION]};
    if (!byte_channel(channels.red, colour[MULTIBOOT2_RGB_RED_SIZE])
        || !byte_channel(channels.green, colour[MULTIBOOT2_RGB_GREEN_SIZE])
        || !byte_channel(channels.blue, colour[MULTIBOOT2_RGB_BLUE_SIZE])
        || channels.red == channels.green || channels.red == channels.blue
        || channels.green == channels.blue)
        return CHANNELS_NOT_BYTES;
    uint64_t address = read64(tag + MULTIBOOT2_FRAMEBUFFER_ADDR_OFFSET);
    uint32_t pitch = read32(tag + MULTIBOOT2_FRAMEBUFFER_PITCH_OFFSET);
    uint32_t width = read32(tag + MULTIBOOT2_FRAMEBUFFER_WIDTH_OFFSET);
    uint32_t height = read32(tag + MULTIBOOT2_FRAMEBUFFER_HEIGHT_OFFSET);
    // The swap converts whole words, so every row starts on a pixel.
    if (width == 0 || height == 0 || pitch > MODE_FIELD_MAX || width > MODE_FIELD_MAX
        || height > MODE_FIELD_MAX || pitch % sizeof(uint32_t) != 0
        || (uint64_t)width * sizeof(uint32_t) > pitch)
        return GEOMETRY_UNUSABLE;
    if (address == 0 || address > IDENTITY_MAP_END
        || (uint64_t)pitch * height > IDENTITY_MAP_END - address)
        return BEYOND_IDENTITY_MAP;
    vbe_mode_info.bytes_per_scan_line = (uint16_t)pitch;
    vbe_mode_info.x_resolution = (uint16_t)width;
    vbe_mode_info.y_resolution = (uint16_t)height;
    vbe_mode_info.bits_per_pixel = MODE_BITS_PER_PIXEL;
    display_width = (uint16_t)width;
    display_height = (uint16_t)height;
    framebuffer = address;
    framebuffer_channels = channels;
    return nullptr;
}

// The heap follows the image up to the end of the available region that
// begins at 1 MiB, where the image was loaded. Where that region ends
// before the image does (UEFI firmware keeps pages of its own from 8 MiB
// up, which GRUB loads the image over all the same), the heap takes the
// available region that holds its start. Returns false for an entry size
// of 0, which would never advance.
static bool mmap_tag(const uint8_t *tag, size_t size, uint64_t &heap_region_end)
{
    if (size < MULTIBOOT2_MMAP_ENTRIES_OFFSET)
        return true;
    size_t entry_size = read32(tag + MULTIBOOT2_MMAP_ENTRY_SIZE_OFFSET);
    if (entry_size == 0)
        return false;
    uint64_t heap = (uintptr_t)heap_start;
    for (size_t at = MULTIBOOT2_MMAP_ENTRIES_OFFSET; at + MULTIBOOT2_MMAP_ENTRY_READ_SIZE <= size;
         at += entry_size) {
        const uint8_t *entry = tag + at;
        uint64_t base = read64(entry + MULTIBOOT2_MMAP_BASE_OFFSET);
        uint64_t length = read64(entry + MULTIBOOT2_MMAP_LENGTH_OFFSET);
        uint32_t type = read32(entry + MULTIBOOT2_MMAP_TYPE_OFFSET);
        if (type != MULTIBOOT2_MEMORY_AVAILABLE)
            continue;
        if (base == KERNEL_RAM_BASE)
            ram_end = KERNEL_RAM_BASE + length;
        if (base <= heap && heap - base < length)
            heap_region_end = base + length;
    }
    return true;
}

// The loader's word is trusted only as far as it stays inside total_size:
// a tag that is too short to advance, or that reaches past the end, stops
// the walk with whatever was found before it. Tags of other types (UEFI's
// memory map and system table, ACPI's tables) are stepped over by size.
static void walk_tags(const uint8_t *info, size_t size, framebuffer_tag_seen &seen,
                      uint64_t &heap_region_end)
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
            framebuffer_tag(tag, tag_size, seen);
            break;
        case MULTIBOOT2_TAG_MMAP:
            if (!mmap_tag(tag, tag_size, heap_region_end))
                return;
            break;
        }
        offset += (tag_size + MULTIBOOT2_TAG_ALIGN - 1) & ~(MULTIBOOT2_TAG_ALIGN - 1);
    }
}

// A refused mode leaves every display result at 0, as no mode at all does:
// the system runs on without a screen.
void boot_info_walk(const uint8_t *info, size_t size)
{
    framebuffer_tag_seen seen = {nullptr, 0};
    uint64_t heap_region_end = 0;
    walk_tags(info, size, seen, heap_region_end);
    if (ram_end <= (uintptr_t)heap_start && heap_region_end != 0)
        ram_end = heap_region_end;
    if (vbe_mode_info.x_resolution != 0 || seen.tag == nullptr)
        return;
    boot_info_refusal = mode_from_framebuffer_tag(seen.tag, seen.size);
    if (boot_info_refusal != nullptr)
        debug_break();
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
