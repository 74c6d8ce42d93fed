// What the keyboard interrupt makes of each byte from the PS/2 controller:
// the byte joins the scancode queue for the userland, and the few keys
// that must work whatever Lua is doing are recognised here, in scan code
// set 1: Ctrl+C is noted in interrupt_noted, Ctrl+Alt+Del asks for a reset.
#pragma once

#include <stdint.h>

// Which modifiers are held, and where a multi-byte code stands. Zero is
// the state at boot: nothing held.
struct keyboard_keys {
    bool extended;          // the last byte was the 0xE0 prefix
    uint8_t pause_bytes;    // bytes of the Pause key's sequence still to come
    bool left_ctrl, right_ctrl, left_alt, right_alt;
};

enum class keyboard_request { none, reset };

keyboard_request keyboard_byte(keyboard_keys &keys, uint8_t byte);
