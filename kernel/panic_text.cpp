// The panic's text, from a fault that it is handed. Built as the boot
// layer is (general-purpose registers only): it runs in interrupt context.
#include "panic.h"

#include "x86_constants.h"

// Deep enough for the kernel's own frames below Lua's interpreter loop.
constexpr uint32_t BACKTRACE_DEPTH = 24;
// As much of a string chunk's first line as Lua's own messages show.
constexpr uint32_t STRING_CHUNK_SHOWN = 40;

static const char *const exception_names[EXCEPTION_VECTORS] = {
    "divide error", "debug", "non-maskable interrupt", "breakpoint",
    "overflow", "bound range exceeded", "invalid opcode", "device not available",
    "double fault", "coprocessor segment overrun", "invalid TSS", "segment not present",
    "stack-segment fault", "general protection", "page fault", "reserved",
    "x87 floating-point", "alignment check", "machine check", "SIMD floating-point",
    "virtualisation", "control protection", "reserved", "reserved",
    "reserved", "reserved", "reserved", "reserved",
    "hypervisor injection", "VMM communication", "security", "reserved",
};

namespace {

// Text appended into a fixed buffer; what does not fit is cut.
struct text_out {
    char *out;
    size_t capacity, length;

    void put(char c)
    {
        if (length + 1 < capacity)
            out[length++] = c;
    }
    void put(const char *s)
    {
        while (*s != '\0')
            put(*s++);
    }
    void put(const char *s, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            put(s[i]);
    }
    // Sixteen digits, so addresses line up.
    void address(uint64_t value)
    {
        put("0x");
        for (int shift = 60; shift >= 0; shift -= 4)
            put("0123456789abcdef"[(value >> shift) & 0xF]);
    }
    void hex(uint64_t value)
    {
        put("0x");
        int shift = 60;
        while (shift > 0 && (value >> shift) == 0)
            shift -= 4;
        for (; shift >= 0; shift -= 4)
            put("0123456789abcdef"[(value >> shift) & 0xF]);
    }
    void decimal(int64_t value)
    {
        if (value < 0) {
            put('-');
            value = -value;
        }
        char digits[20];
        int n = 0;
        do {
            digits[n++] = (char)('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0)
            put(digits[--n]);
    }
    size_t end(void)
    {
        if (capacity > 0)
            out[length] = '\0';
        return length;
    }
};

}

// The symbol whose code holds `address`: the last one that starts at or
// before it, unless that is the end of code.
static const panic_symbol *symbol_at(const panic_fault &fault, uint64_t address)
{
    uint32_t low = 0, high = fault.symbol_count;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        if (fault.symbols[middle].address <= address)
            low = middle + 1;
        else
            high = middle;
    }
    if (low == 0 || fault.symbols[low - 1].name == nullptr)
        return nullptr;
    return &fault.symbols[low - 1];
}

// `looked_up` differs from `shown` for return addresses, which point past
// their call and may already lie in the next function.
static void code_line(text_out &text, const panic_fault &fault, uint64_t shown, uint64_t looked_up)
{
    text.put("  ");
    text.address(shown);
    const panic_symbol *symbol = symbol_at(fault, looked_up);
    if (symbol != nullptr) {
        text.put(' ');
        text.put(symbol->name);
        text.put('+');
        text.hex(shown - symbol->address);
    }
    text.put('\n');
}

size_t panic_describe(const panic_fault &fault, char *out, size_t capacity)
{
    text_out text = {out, capacity, 0};
    const interrupt_frame &frame = *fault.frame;
    text.put("panic: exception ");
    text.decimal(fault.vector);
    if (fault.vector < EXCEPTION_VECTORS) {
        text.put(" (");
        text.put(exception_names[fault.vector]);
        text.put(')');
    }
    text.put(", error code ");
    text.hex(frame.error_code);
    text.put("\nrip ");
    text.address(frame.rip);
    text.put(" cr2 ");
    text.address(fault.fault_address);
    text.put(" rsp ");
    text.address(frame.rsp);
    text.put(" rbp ");
    text.address(frame.rbp);
    text.put("\nbacktrace:\n");
    code_line(text, fault, frame.rip, frame.rip);
    // Every object is built with frame pointers: each frame holds the
    // caller's frame pointer, then the return address. A chain that leaves
    // the stack, goes down or is misaligned is corrupt, and ends the walk.
    uint64_t rbp = frame.rbp;
    for (uint32_t depth = 0; depth < BACKTRACE_DEPTH; depth++) {
        if (rbp % 8 != 0 || rbp < fault.stack_low || rbp > fault.stack_high - 16)
            break;
        const uint64_t *saved = (const uint64_t *)rbp;
        uint64_t return_address = saved[1];
        if (return_address == 0)
            break;
        code_line(text, fault, return_address, return_address - 1);
        if (saved[0] <= rbp)
            break;
        rbp = saved[0];
    }
    return text.end();
}

// A chunk's name as Lua's messages give it: "=name" and "@file" bare, the
// source of a string chunk as [string "its first line"].
static void chunk_name(text_out &text, const char *source, uint32_t length)
{
    if (length > 0 && (source[0] == '=' || source[0] == '@')) {
        text.put(source + 1, length - 1);
        return;
    }
    uint32_t line_end = 0;
    while (line_end < length && source[line_end] != '\n')
        line_end++;
    bool cut = line_end < length || line_end > STRING_CHUNK_SHOWN;
    if (line_end > STRING_CHUNK_SHOWN)
        line_end = STRING_CHUNK_SHOWN;
    text.put("[string \"");
    text.put(source, line_end);
    if (cut)
        text.put("...");
    text.put("\"]");
}

size_t panic_describe_lua(const panic_lua_position &position, char *out, size_t capacity)
{
    text_out text = {out, capacity, 0};
    text.put("lua: ");
    chunk_name(text, position.source, position.source_length);
    text.put(':');
    text.decimal(position.line);
    text.put('\n');
    return text.end();
}
