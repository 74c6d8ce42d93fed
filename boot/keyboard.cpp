// Runs in interrupt context (isr_dispatch): general-purpose registers only,
// no Lua, no heap.
#include "keyboard.h"

#include "machine.h"

constexpr uint8_t PREFIX_EXTENDED = 0xE0;
// Pause sends E1 1D 45 E1 9D C5, with no break code: its 1D is no Ctrl.
constexpr uint8_t PREFIX_PAUSE = 0xE1;
constexpr uint8_t PAUSE_SEQUENCE_REST = 5;
constexpr uint8_t BREAK_BIT = 0x80;
constexpr uint8_t MAKE_CTRL = 0x1D;     // E0 1D on the right
constexpr uint8_t MAKE_ALT = 0x38;      // E0 38 on the right
constexpr uint8_t MAKE_DELETE = 0x53;   // E0 53; without the prefix, keypad Del
constexpr uint8_t MAKE_C = 0x2E;

static void queue(uint8_t byte)
{
    if (scancode_count < SCANCODE_QUEUE_SIZE) {
        scancode_queue[scancode_count] = byte;
        scancode_count = scancode_count + 1;
    }
}

keyboard_request keyboard_byte(keyboard_keys &keys, uint8_t byte)
{
    queue(byte);
    if (keys.pause_bytes > 0) {
        keys.pause_bytes--;
        return keyboard_request::none;
    }
    if (byte == PREFIX_PAUSE) {
        keys.pause_bytes = PAUSE_SEQUENCE_REST;
        return keyboard_request::none;
    }
    if (byte == PREFIX_EXTENDED) {
        keys.extended = true;
        return keyboard_request::none;
    }
    bool extended = keys.extended;
    keys.extended = false;
    bool pressed = (byte & BREAK_BIT) == 0;
    uint8_t key = byte & ~BREAK_BIT;
    bool ctrl = keys.left_ctrl || keys.right_ctrl;
    bool alt = keys.left_alt || keys.right_alt;
    switch (key) {
    case MAKE_CTRL:
        (extended ? keys.right_ctrl : keys.left_ctrl) = pressed;
        break;
    case MAKE_ALT:
        (extended ? keys.right_alt : keys.left_alt) = pressed;
        break;
    case MAKE_DELETE:
        if (pressed && ctrl && alt)
            return keyboard_request::reset;
        break;
    case MAKE_C:
        if (pressed && ctrl && !extended)
            interrupt_noted = 1;
        break;
    }
    return keyboard_request::none;
}
