// The image's table of code symbols, generated from the linked image by
// tools/symbol-table.py and linked into it in a second step that moves no
// code (the table lies in .rodata, after all code).
#pragma once

#include <stdint.h>

struct panic_symbol {
    uint64_t address;
    const char *name;   // null in the last entry, which marks the end of code
};

extern "C" const panic_symbol panic_symbols[];
extern "C" const uint32_t panic_symbol_count;
