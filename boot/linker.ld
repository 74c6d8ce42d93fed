/* The kernel image: one loadable segment at 1 MiB, readable, writable and
 * executable, holding code, read-only data, data and zero-filled data in that
 * order; the heap starts at the empty .heap section right after .bss. */

ENTRY(boot_entry)

PHDRS
{
    image PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = 0x100000;

    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    } :image

    .rodata : {
        *(.rodata .rodata.*)
    } :image

    .data : {
        *(.data .data.*)
        *(.got .got.plt)
    } :image

    /* No constructors run before main: there must be none. */
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) } :image

    .bss : {
        *(.bss.boot)
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4096);
    } :image

    .heap (NOLOAD) : {
        heap_start = .;
        . = .;
    } :image

    /* Nothing unwinds: no exceptions, no C++ runtime. */
    /DISCARD/ : {
        *(.eh_frame .eh_frame_hdr .note .note.* .comment .interp .dynamic .dynsym .dynstr .hash .gnu.hash)
    }
}

ASSERT(multiboot_header == ADDR(.text), "the Multiboot2 header must open .text")
ASSERT(multiboot_header % 8 == 0, "the Multiboot2 header must be 8-byte aligned")
ASSERT(multiboot_header - 0x100000 < 32768 - 48, "the Multiboot2 header must lie in the first 32 KiB")
ASSERT(isr_stubs % 32 == 0, "interrupt stubs are 32 bytes apart")
ASSERT(idt % 16 == 0, "the IDT must be 16-byte aligned")
ASSERT(idt == idtr + 16, "idtr, then idt")
ASSERT(boot_stack == ADDR(.bss), "boot_stack opens .bss")
ASSERT(pml4 % 4096 == 0 && pdpt == pml4 + 4096, "page tables are page-aligned and in order")
ASSERT(page_dir_blocks == pdpt + 4096, "page-directory blocks follow the PDPT")
ASSERT(SIZEOF(.init_array) == 0, "global constructors would never run")
ASSERT(heap_start == ADDR(.bss) + SIZEOF(.bss), ".heap follows .bss")
ASSERT(heap_start % 4096 == 0, "the heap must be page-aligned: malloc's alignment rests on it")
ASSERT(heap_start < 0x100000000, "the image must lie below 4 GiB")
