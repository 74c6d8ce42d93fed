// The panic: what a processor exception shows before the machine waits for
// Ctrl+Alt+Del. The text is made by plain functions over what they are
// given (the saved frame, the stack's bounds, the symbol table, a Lua
// position), so host tests can hand them a fault of their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "machine.h"
#include "panic_symbols.h"

struct panic_fault {
    uint32_t vector;
    const interrupt_frame *frame;
    uint64_t fault_address;             // CR2
    uint64_t stack_low, stack_high;     // where the saved frame pointers may lie
    const panic_symbol *symbols;        // sorted, ended by an entry without a name
    uint32_t symbol_count;
};

// Where the running Lua code stands: the chunk's name and the line.
struct panic_lua_position {
    const char *source;
    uint32_t source_length;
    int32_t line;
};

// Writes the panic's lines ('\n' after each) into `out`, cut at `capacity`
// less one and zero-terminated; returns the length written.
size_t panic_describe(const panic_fault &fault, char *out, size_t capacity);
size_t panic_describe_lua(const panic_lua_position &position, char *out, size_t capacity);

// Installed by main once the Lua state exists: finds the running Lua
// position, or returns false where none is known. It reads a state that the
// fault may have corrupted; a fault inside it ends in a short panic.
using panic_lua_locator = bool (*)(panic_lua_position &position);
extern panic_lua_locator panic_locate_lua;

// Installed by main once drawing works: shows the panic's text on the
// screen.
using panic_screen_writer = void (*)(const char *text, size_t length);
extern panic_screen_writer panic_show_on_screen;
