/*
 * From the Multiboot2 loader's hand-over to main.
 *
 * The loader enters boot_entry in 32-bit protected mode with paging off and
 * the boot information's address in EBX. We switch to long mode with an
 * identity map of the first 4 GiB, load our GDT and IDT, and continue in
 * 64-bit code, which programs the interrupt controllers and the timer and
 * calls main on the one stack of the system.
 */

#include "multiboot2.h"
#include "x86_constants.h"

#define FRAMEBUFFER_DEPTH       32

#define IDT_LIMIT               (IDT_VECTORS * IDT_GATE_SIZE - 1)

/* The header by which the loader knows us: it asks for a 32-bit framebuffer
 * of any size, optionally, and carries no address tags, so the image is
 * placed by its ELF program header and entered at the ELF entry point. */
        .section .multiboot, "a"
        .balign 8
        .globl multiboot_header
multiboot_header:
        .long   MULTIBOOT2_HEADER_MAGIC
        .long   MULTIBOOT2_ARCH_I386
        .long   multiboot_header_end - multiboot_header
        .long   0x100000000 - (MULTIBOOT2_HEADER_MAGIC + MULTIBOOT2_ARCH_I386 + (multiboot_header_end - multiboot_header))
        .word   MULTIBOOT2_HEADER_TAG_FRAMEBUFFER, MULTIBOOT2_HEADER_TAG_OPTIONAL
        .long   MULTIBOOT2_HEADER_FRAMEBUFFER_SIZE
        .long   0, 0                    /* width, height: no preference */
        .long   FRAMEBUFFER_DEPTH
        .balign 8, 0
        .word   MULTIBOOT2_HEADER_TAG_END, 0
        .long   8
multiboot_header_end:

        .text
        .code32

/* boot_entry: interrupts off, save the boot information's address, let x87
 * and SSE run in hardware, enable PAE and long mode, build the page tables
 * on our own stack, and turn paging on: long mode, compatibility sub-mode. */
        .globl boot_entry
boot_entry:
        cli
        movl    %ebx, boot_info

        movl    %cr0, %eax
        andl    $~CR0_EM, %eax
        orl     $CR0_MP, %eax
        movl    %eax, %cr0

        movl    %cr4, %eax
        orl     $(CR4_OSFXSR | CR4_OSXMMEXCPT), %eax
        movl    %eax, %cr4
        orl     $CR4_PAE, %eax
        movl    %eax, %cr4

        movl    $MSR_EFER, %ecx
        rdmsr
        orl     $EFER_LME, %eax
        wrmsr

        movl    $boot_stack_top, %esp
        call    paging_init

        movl    %cr0, %eax
        orl     $CR0_PG, %eax
        movl    %eax, %cr0

        /* Both tables lie below 4 GiB, so the 32-bit bases LGDT and LIDT
         * take here are the whole address. */
        lgdt    gdtr
        call    idt_init
        lidt    idtr

        ljmp    $KERNEL_CODE_SELECTOR, $boot_entry64

/* paging_init: identity-map 0..4 GiB with 4 KiB pages. Table entries are
 * written in address order, so one running value (physical address plus
 * flags) fills every page table of every block. The upper halves of all
 * entries, and the entries not written, are the loader's zeroed .bss. */
        .globl paging_init
paging_init:
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    $(pdpt + PTE_PRESENT_WRITABLE), pml4

        movl    $PTE_PRESENT_WRITABLE, %edx     /* next page: address 0 */
        xorl    %ecx, %ecx                      /* block i */
1:      imull   $PAGE_DIR_BLOCK_SIZE, %ecx, %ebx
        addl    $page_dir_blocks, %ebx          /* block i's page directory */
        leal    PTE_PRESENT_WRITABLE(%ebx), %eax
        movl    %eax, pdpt(, %ecx, 8)
        leal    PAGE_SIZE(%ebx), %edi           /* its page table 0 */
        xorl    %esi, %esi                      /* directory entry j */
2:      leal    PTE_PRESENT_WRITABLE(%edi), %eax
        movl    %eax, (%ebx, %esi, 8)
        movl    $PAGE_ENTRIES, %eax             /* table entries k */
3:      movl    %edx, (%edi)
        addl    $8, %edi
        addl    $PAGE_SIZE, %edx
        decl    %eax
        jnz     3b
        incl    %esi                            /* %edi is now table j + 1 */
        cmpl    $PAGE_ENTRIES, %esi
        jb      2b
        incl    %ecx
        cmpl    $IDENTITY_MAPPED_GIB, %ecx
        jb      1b

        movl    $pml4, %eax
        movl    %eax, %cr3
        popl    %edi
        popl    %esi
        popl    %ebx
        ret

/* idt_set_gate(uint8_t vector, uint64_t handler, uint16_t selector,
 *              uint8_t type_attributes), 32-bit cdecl: the handler takes
 * two stack words, low half first. */
        .globl idt_set_gate
idt_set_gate:
        movzbl  4(%esp), %eax
        shll    $4, %eax
        addl    $idt, %eax                      /* the 16-byte gate */
        movl    8(%esp), %edx                   /* handler bits 0-31 */
        movw    %dx, 0(%eax)
        movl    16(%esp), %ecx
        movw    %cx, 2(%eax)                    /* selector */
        movb    $0, 4(%eax)                     /* interrupt-stack-table index */
        movl    20(%esp), %ecx
        movb    %cl, 5(%eax)                    /* type and attributes */
        shrl    $16, %edx
        movw    %dx, 6(%eax)                    /* handler bits 16-31 */
        movl    12(%esp), %edx
        movl    %edx, 8(%eax)                   /* handler bits 32-63 */
        movl    $0, 12(%eax)                    /* reserved */
        ret

/* idt_init: point idtr at idt and gate n at stub n. */
        .globl idt_init
idt_init:
        movw    $IDT_LIMIT, idtr
        movl    $idt, idtr + 2
        movl    $0, idtr + 6
        pushl   %ebx
        xorl    %ebx, %ebx
1:      pushl   $GATE_INTERRUPT
        pushl   $KERNEL_CODE_SELECTOR
        pushl   $0                              /* handler bits 32-63 */
        movl    %ebx, %eax
        shll    $ISR_STUB_SHIFT, %eax           /* ISR_STUB_SIZE * n */
        addl    $isr_stubs, %eax
        pushl   %eax
        pushl   %ebx
        call    idt_set_gate
        addl    $20, %esp
        incl    %ebx
        cmpl    $IDT_VECTORS, %ebx
        jb      1b
        popl    %ebx
        ret

        .code64

/* boot_entry64: data segment registers hold the null selector in 64-bit
 * mode. Program the controllers and the timer, initialise the x87 unit,
 * and only then enable interrupts and call main. */
        .globl boot_entry64
boot_entry64:
        xorl    %eax, %eax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        movw    %ax, %ss

        .macro  port_write port, value
        movb    $\value, %al
        outb    %al, $\port
        .endm
        port_write PIC1_COMMAND, ICW1_INIT_ICW4
        port_write PIC2_COMMAND, ICW1_INIT_ICW4
        port_write PIC1_DATA, PIC1_VECTOR_BASE          /* ICW2 */
        port_write PIC2_DATA, PIC2_VECTOR_BASE
        port_write PIC1_DATA, ICW3_PIC1_SLAVE_ON_IRQ2
        port_write PIC2_DATA, ICW3_PIC2_CASCADE_ID
        port_write PIC1_DATA, ICW4_8086
        port_write PIC2_DATA, ICW4_8086
        port_write PIT_COMMAND, PIT_CH0_LOHI_SQUARE
        port_write PIT_CHANNEL0, (PIT_DIVISOR_1000HZ & 0xFF)
        port_write PIT_CHANNEL0, (PIT_DIVISOR_1000HZ >> 8)
        port_write PIC1_DATA, PIC1_MASK_TIMER_KBD_CASCADE_COM1
        port_write PIC2_DATA, PIC2_MASK_PS2_AUX

        fninit
        pushq   $X87_CONTROL_WORD
        fldcw   (%rsp)
        addq    $8, %rsp

        /* The stack pointer is boot_stack's top again, so main starts with
         * the alignment the calling convention wants. */
        sti
        call    main

        /* main returned: stay halted; interrupts are still served. */
1:      hlt
        jmp     1b

        .data
/* Null, 64-bit code and data descriptors: base 0, limit 4 GiB, ring 0.
 * The data descriptor is never loaded: in 64-bit mode every data segment
 * register and SS hold the null selector. */
        .balign 8
        .globl gdt
gdt:
        .quad   0
        .quad   0x00AF9A000000FFFF
        .quad   0x008F92000000FFFF
gdt_end:
        .if gdt_end - gdt != GDT_DESCRIPTORS * 8
        .error "GDT_DESCRIPTORS does not count the descriptors of gdt"
        .endif
        .globl gdtr
gdtr:
        .word   gdt_end - gdt - 1
        .quad   gdt

/* The loader's boot-information address; the high half stays 0. */
        .balign 8
        .globl boot_info
boot_info:
        .quad   0

/* Kept first in .bss, in this order; the loader zero-fills it all. */
        .section .bss.boot, "aw", @nobits
        .balign 16
        .globl boot_stack, boot_stack_top
boot_stack:
        .skip   BOOT_STACK_SIZE
boot_stack_top:
        .globl idtr, idt
idtr:
        .skip   10
        .balign 16
idt:
        .skip   IDT_VECTORS * IDT_GATE_SIZE
        .balign PAGE_SIZE
        .globl pml4, pdpt, page_dir_blocks
pml4:
        .skip   PAGE_SIZE
pdpt:
        .skip   PAGE_SIZE
page_dir_blocks:
        .skip   IDENTITY_MAPPED_GIB * PAGE_DIR_BLOCK_SIZE

        .section .note.GNU-stack, "", @progbits
