/*
 * Multiboot2, as far as this system uses it: the header by which the
 * loader knows the image, and the tags and layouts of the boot information
 * it hands over. Included by the boot assembly, the kernel's walk of the
 * boot information, the host tests' builder of it and, read as text, the
 * system tests; so it holds only #defines of plain expressions.
 */
#pragma once

/* The image's header. */
#define MULTIBOOT2_HEADER_MAGIC             0xE85250D6
#define MULTIBOOT2_ARCH_I386                0
#define MULTIBOOT2_HEADER_TAG_END           0
#define MULTIBOOT2_HEADER_TAG_FRAMEBUFFER   5
#define MULTIBOOT2_HEADER_TAG_OPTIONAL      1   /* the loader may boot without it */
#define MULTIBOOT2_HEADER_FRAMEBUFFER_SIZE  20  /* type, flags, size, width, height, depth */

/* What the loader leaves in EAX beside the boot information's address in EBX. */
#define MULTIBOOT2_LOADER_MAGIC             0x36D76289

/* The boot information: total_size and a reserved word, then tags, each
 * starting with its type and size and placed at the next multiple of 8. */
#define MULTIBOOT2_INFO_HEADER_SIZE         8
#define MULTIBOOT2_TAG_HEADER_SIZE          8
#define MULTIBOOT2_TAG_ALIGN                8
#define MULTIBOOT2_TAG_END                  0
#define MULTIBOOT2_TAG_MMAP                 6
#define MULTIBOOT2_TAG_VBE                  7
#define MULTIBOOT2_TAG_FRAMEBUFFER          8

/* The memory map: entry_size and entry_version, then entries of base_addr,
 * length, type (and a reserved word in the 24 bytes loaders write today). */
#define MULTIBOOT2_MMAP_ENTRY_SIZE_OFFSET   8
#define MULTIBOOT2_MMAP_ENTRIES_OFFSET      16
#define MULTIBOOT2_MMAP_ENTRY_SIZE          24
#define MULTIBOOT2_MMAP_BASE_OFFSET         0
#define MULTIBOOT2_MMAP_LENGTH_OFFSET       8
#define MULTIBOOT2_MMAP_TYPE_OFFSET         16
#define MULTIBOOT2_MMAP_ENTRY_READ_SIZE     20  /* base_addr, length, type */
#define MULTIBOOT2_MEMORY_AVAILABLE         1
#define MULTIBOOT2_MEMORY_RESERVED          2

/* The VBE tag: mode, interface, 512 bytes of control information, then the
 * 256-byte mode information block. */
#define MULTIBOOT2_VBE_MODE_INFO_OFFSET     528
#define MULTIBOOT2_VBE_TAG_SIZE             784

/* The framebuffer tag: framebuffer_addr, pitch, width, height, bpp, type,
 * then the colour information. GRUB writes a 16-bit reserved field after
 * the type, so the colour information starts at 32; for direct RGB it is
 * the bit position and mask size of red, green and blue. */
#define MULTIBOOT2_FRAMEBUFFER_ADDR_OFFSET  8
#define MULTIBOOT2_FRAMEBUFFER_PITCH_OFFSET 16
#define MULTIBOOT2_FRAMEBUFFER_WIDTH_OFFSET 20
#define MULTIBOOT2_FRAMEBUFFER_HEIGHT_OFFSET 24
#define MULTIBOOT2_FRAMEBUFFER_BPP_OFFSET   28
#define MULTIBOOT2_FRAMEBUFFER_TYPE_OFFSET  29
#define MULTIBOOT2_FRAMEBUFFER_COLOUR_OFFSET 32
#define MULTIBOOT2_FRAMEBUFFER_TAG_SIZE     38  /* with direct RGB's six bytes */
#define MULTIBOOT2_FRAMEBUFFER_INDEXED      0
#define MULTIBOOT2_FRAMEBUFFER_RGB          1
#define MULTIBOOT2_FRAMEBUFFER_EGA_TEXT     2
/* Direct RGB's colour information, from MULTIBOOT2_FRAMEBUFFER_COLOUR_OFFSET. */
#define MULTIBOOT2_RGB_RED_POSITION         0
#define MULTIBOOT2_RGB_RED_SIZE             1
#define MULTIBOOT2_RGB_GREEN_POSITION       2
#define MULTIBOOT2_RGB_GREEN_SIZE           3
#define MULTIBOOT2_RGB_BLUE_POSITION        4
#define MULTIBOOT2_RGB_BLUE_SIZE            5
