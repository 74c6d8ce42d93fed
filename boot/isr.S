/*
 * The interrupt entry path: 256 stubs, one per vector, 32 bytes apart, all
 * leading to isr_common, which saves the interrupted code's registers, calls
 * isr_dispatch(vector, frame) and returns with IRETQ.
 *
 * Interrupts are taken on the interrupted code's stack (ring 0, no IST), so
 * everything in the image is built without the red zone. No x87/SSE state
 * is saved: isr_dispatch uses general-purpose registers only.
 */

#include "x86_constants.h"

        .text
        .code64

/* Stub n: where the processor pushed no error code, push a 0 in its place,
 * so that every vector reaches isr_common with the same frame (struct
 * interrupt_frame, boot/machine.h) and a panic can show the code; then push
 * RDI, load n into RDI (the first argument) and jump to isr_common. */
        .balign ISR_STUB_SIZE
        .globl isr_stubs
isr_stubs:
        vector = 0
        .rept IDT_VECTORS
        .balign ISR_STUB_SIZE
        error_code = 0
        .if vector < EXCEPTION_VECTORS
        error_code = (ERROR_CODE_VECTORS >> vector) & 1
        .endif
        .if !error_code
        pushq   $0
        .endif
        pushq   %rdi
        movl    $vector, %edi
        jmp     isr_common
        vector = vector + 1
        .endr
        .balign ISR_STUB_SIZE

/* Five processor words, the error code, RDI, fourteen registers and two
 * selectors make 23 words: one word of padding aligns the stack to 16
 * bytes at the call. The frame's address is the second argument.
 *
 * FS and GS are popped as selectors, and in 64-bit mode loading a selector
 * clears the segment base on Intel processors. Nothing in the system may
 * rely on an FS or GS base: not musl's thread pointer, not a stack canary. */
        .globl isr_common
isr_common:
        pushq   %rax
        pushq   %rbx
        pushq   %rbp
        pushq   %rcx
        pushq   %rdx
        pushq   %rsi
        pushq   %r8
        pushq   %r9
        pushq   %r10
        pushq   %r11
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        pushq   %fs
        pushq   %gs
        cld
        movq    %rsp, %rsi
        subq    $8, %rsp
        call    isr_dispatch
        addq    $8, %rsp
        popq    %gs
        popq    %fs
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %r11
        popq    %r10
        popq    %r9
        popq    %r8
        popq    %rsi
        popq    %rdx
        popq    %rcx
        popq    %rbp
        popq    %rbx
        popq    %rax
        popq    %rdi
        addq    $8, %rsp        /* the error code */
        iretq

        .section .note.GNU-stack, "", @progbits
