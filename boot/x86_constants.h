/*
 * The numbers that the machine and this system agree on: interrupt vectors
 * and their stubs, the descriptor tables, the interrupt controllers, the
 * timer, the PS/2 controller's ports, the control-register bits that boot
 * sets and the x87 control word. Included by the boot assembly, the C++,
 * musl's fenv (port/) and, read as text, the system tests; so it holds only
 * #defines whose values are plain expressions that all of them can read.
 */
#pragma once

/* Vectors. The processor's exceptions come first, the two 8259s' IRQs follow. */
#define EXCEPTION_VECTORS           32
#define VECTOR_GENERAL_PROTECTION   13
#define VECTOR_PAGE_FAULT           14
/* Exceptions for which the processor pushes an error code: 8, 10-14, 17, 21, 29, 30. */
#define ERROR_CODE_VECTORS          0x60227D00
#define PIC1_VECTOR_BASE            0x20    /* IRQ 0-7 at vectors 32-39 */
#define PIC2_VECTOR_BASE            0x28    /* IRQ 8-15 at vectors 40-47 */
#define VECTOR_TIMER                (PIC1_VECTOR_BASE + 0)
#define VECTOR_KEYBOARD             (PIC1_VECTOR_BASE + 1)
#define VECTOR_COM1                 (PIC1_VECTOR_BASE + 4)
#define VECTOR_MASTER_SPURIOUS      (PIC1_VECTOR_BASE + 7)
#define VECTOR_PS2_AUX              (PIC2_VECTOR_BASE + 4)  /* IRQ 12 */
#define VECTOR_SLAVE_SPURIOUS       (PIC2_VECTOR_BASE + 7)  /* IRQ 15 */

/* The interrupt descriptor table: one stub per vector, each this many bytes. */
#define IDT_VECTORS                 256
#define IDT_GATE_SIZE               16
#define ISR_STUB_SHIFT              5
#define ISR_STUB_SIZE               (1 << ISR_STUB_SHIFT)
#define GATE_INTERRUPT              0x8E    /* present, ring 0, 64-bit interrupt gate */

/* The GDT: null, 64-bit code, data; three descriptors. */
#define KERNEL_CODE_SELECTOR        0x08
#define KERNEL_DATA_SELECTOR        0x10
#define GDT_DESCRIPTORS             3

/* 8259 interrupt controllers. */
#define PIC1_COMMAND                0x20
#define PIC1_DATA                   0x21
#define PIC2_COMMAND                0xA0
#define PIC2_DATA                   0xA1
#define ICW1_INIT_ICW4              0x11    /* edge-triggered, cascade, ICW4 follows */
#define ICW3_PIC1_SLAVE_ON_IRQ2     0x04
#define ICW3_PIC2_CASCADE_ID        0x02
#define ICW4_8086                   0x01    /* normal end of interrupt */
#define PIC1_MASK_TIMER_KBD_CASCADE_COM1 0xE8 /* IRQ 0, 1, 2, 4 enabled */
#define PIC2_MASK_PS2_AUX           0xEF    /* IRQ 12 enabled */
#define PIC_EOI                     0x20
/* OCW3: the next read of the command port gives the in-service register. */
#define PIC_READ_ISR                0x0B
#define PIC_IRQ7_IN_SERVICE         0x80

/* The 8253/8254 timer. */
#define PIT_CHANNEL0                0x40
#define PIT_COMMAND                 0x43
#define PIT_CH0_LOHI_SQUARE         0x36    /* channel 0, low then high byte, mode 3, binary */
#define PIT_INPUT_HZ                1193182 /* the timer's input clock */
#define PIT_DIVISOR_1000HZ          1193    /* 1.193182 MHz / 1193 = 1000.15 Hz */

/* The PS/2 controller. */
#define PS2_DATA                    0x60
#define PS2_STATUS                  0x64
#define PS2_COMMAND                 0x64
#define PS2_STATUS_INPUT_FULL       0x02    /* the controller has not yet taken the last byte */
#define PS2_COMMAND_PULSE_RESET     0xFE    /* pulse the processor's reset line */

/* The identity map that boot builds: 4-KiB pages, each GiB one page
 * directory followed by its 512 page tables. */
#define PAGE_SIZE                   4096
#define PTE_PRESENT_WRITABLE        0x3
#define PAGE_ENTRIES                512
#define IDENTITY_MAPPED_GIB         4
#define PAGE_DIR_BLOCK_SIZE         (PAGE_SIZE + PAGE_ENTRIES * PAGE_SIZE)

/* The one stack of the system. */
#define BOOT_STACK_SIZE             (4 * 1024 * 1024)

/* Control registers and the extended feature register. */
#define CR0_MP                      (1 << 1)
#define CR0_EM                      (1 << 2)
#define CR0_PG                      (1 << 31)
#define CR4_PAE                     (1 << 5)
#define CR4_OSFXSR                  (1 << 9)
#define CR4_OSXMMEXCPT              (1 << 10)
#define MSR_EFER                    0xC0000080
#define EFER_LME                    (1 << 8)

/* All x87 exceptions masked, 64-bit significand, round to nearest: what
 * boot loads and what fesetenv(FE_DFL_ENV) restores. */
#define X87_CONTROL_WORD            0x037F
