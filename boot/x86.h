// Every privileged instruction that C++ code executes, as tiny inline
// functions. No other C++ file contains inline assembly.
#pragma once

#include <stdint.h>

static inline void outb(uint16_t port, uint8_t value)
{
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

static inline uint8_t inb(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

static inline void outw(uint16_t port, uint16_t value)
{
    asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}

static inline uint16_t inw(uint16_t port)
{
    uint16_t value;
    asm volatile("inw %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

static inline void outl(uint16_t port, uint32_t value)
{
    asm volatile("outl %0, %1" : : "a"(value), "Nd"(port));
}

static inline uint32_t inl(uint16_t port)
{
    uint32_t value;
    asm volatile("inl %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

static inline void cli(void) { asm volatile("cli" ::: "memory"); }
static inline void sti(void) { asm volatile("sti" ::: "memory"); }
static inline void hlt(void) { asm volatile("hlt" ::: "memory"); }

// sti takes effect after the next instruction, so an interrupt that is
// already pending wakes the hlt instead of being taken before it.
static inline void sti_hlt(void) { asm volatile("sti; hlt" ::: "memory"); }

// The spin-wait hint: a polling loop yields the core's resources meanwhile.
static inline void pause(void) { asm volatile("pause" ::: "memory"); }

// xchg %bx,%bx (66 87 DB): Bochs's magic breakpoint; changes nothing.
static inline void magic_breakpoint(void) { asm volatile("xchgw %%bx, %%bx" ::: "memory"); }

static inline uint64_t read_cr2(void)
{
    uint64_t value;
    asm volatile("mov %%cr2, %0" : "=r"(value));
    return value;
}

// An empty interrupt table and an exception: the processor finds no gate
// for the exception, nor for the double fault that follows, and resets.
static inline void triple_fault(void)
{
    struct __attribute__((packed)) {
        uint16_t limit;
        uint64_t base;
    } empty = {0, 0};
    asm volatile("lidt %0; int3" : : "m"(empty) : "memory");
}
