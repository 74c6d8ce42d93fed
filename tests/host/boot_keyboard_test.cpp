// The keyboard interrupt's bytes: every one queued for the userland, and
// Ctrl+C and Ctrl+Alt+Del recognised on the way, in scan code set 1.
#include <gtest/gtest.h>

#include <vector>

#include "fake_machine.h"
#include "keyboard.h"

namespace {

struct key_case {
    const char *name;
    std::vector<uint8_t> bytes;
    int reset_at;           // index of the byte that asks for a reset, -1 for none
    bool interrupt;         // Ctrl+C noted
};

// Left keys have one byte, right ones the E0 prefix; Delete is E0 53,
// keypad Del 53.
const key_case key_cases[] = {
    {"left Ctrl, left Alt, Delete", {0x1D, 0x38, 0xE0, 0x53}, 3, false},
    {"right Ctrl, right Alt, Delete", {0xE0, 0x1D, 0xE0, 0x38, 0xE0, 0x53}, 5, false},
    {"left Ctrl, right Alt, keypad Del", {0x1D, 0xE0, 0x38, 0x53}, 3, false},
    {"Alt first, then Ctrl", {0x38, 0x1D, 0xE0, 0x53}, 3, false},
    {"Ctrl released before Delete", {0x1D, 0x38, 0x9D, 0xE0, 0x53}, -1, false},
    {"right Ctrl released, left still held", {0x1D, 0xE0, 0x1D, 0xE0, 0x9D, 0x38, 0xE0, 0x53}, 7, false},
    {"left Ctrl's break does not release the right one",
     {0xE0, 0x1D, 0x9D, 0x38, 0xE0, 0x53}, 5, false},
    {"Alt released before Delete", {0x1D, 0x38, 0xB8, 0xE0, 0x53}, -1, false},
    {"Delete's break code", {0x1D, 0x38, 0xE0, 0xD3}, -1, false},
    {"Ctrl and Delete without Alt", {0x1D, 0xE0, 0x53}, -1, false},
    {"Alt and Delete without Ctrl", {0x38, 0xE0, 0x53}, -1, false},
    {"Pause's 1D is no Ctrl", {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5, 0x38, 0xE0, 0x53}, -1, false},
    {"Pause while Ctrl is held keeps it held",
     {0x1D, 0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5, 0x38, 0xE0, 0x53}, 9, false},
    {"fake shifts around Delete", {0x1D, 0x38, 0xE0, 0x2A, 0xE0, 0x53}, 5, false},
    {"Ctrl+C", {0x1D, 0x2E}, -1, true},
    {"right Ctrl+C", {0xE0, 0x1D, 0x2E, 0xAE, 0xE0, 0x9D}, -1, true},
    {"C alone", {0x2E, 0xAE}, -1, false},
    {"C's break code with Ctrl held", {0x1D, 0xAE}, -1, false},
    {"C after Ctrl is released", {0x1D, 0x9D, 0x2E}, -1, false},
    {"Ctrl and an extended 2E", {0x1D, 0xE0, 0x2E}, -1, false},
};

TEST(KeyboardInterrupt, RecognisesCtrlCAndCtrlAltDel)
{
    for (const key_case &c : key_cases) {
        fake_machine_reset();
        keyboard_keys keys = {};
        int reset_at = -1;
        for (size_t i = 0; i < c.bytes.size(); i++) {
            if (keyboard_byte(keys, c.bytes[i]) == keyboard_request::reset && reset_at < 0)
                reset_at = (int)i;
        }
        EXPECT_EQ(reset_at, c.reset_at) << c.name;
        EXPECT_EQ(interrupt_noted != 0, c.interrupt) << c.name;
        ASSERT_EQ(scancode_count, c.bytes.size()) << c.name << ": every byte is queued";
        for (size_t i = 0; i < c.bytes.size(); i++)
            EXPECT_EQ(scancode_queue[i], c.bytes[i]) << c.name << ", byte " << i;
    }
}

// However much input waits, Ctrl+C is noted: a full queue drops the bytes,
// not the interrupt.
TEST(KeyboardInterrupt, QueueHoldsItsSizeAndDropsTheRest)
{
    fake_machine_reset();
    keyboard_keys keys = {};
    const uint32_t typed = SCANCODE_QUEUE_SIZE + 44;
    for (uint32_t i = 0; i < typed; i++)
        keyboard_byte(keys, i % 2 == 0 ? 0x1E : 0x9E);
    keyboard_byte(keys, 0x1D);
    keyboard_byte(keys, 0x2E);
    EXPECT_GE(SCANCODE_QUEUE_SIZE, 256);
    ASSERT_EQ(scancode_count, (uint32_t)SCANCODE_QUEUE_SIZE);
    for (uint32_t i = 0; i < SCANCODE_QUEUE_SIZE; i++)
        ASSERT_EQ(scancode_queue[i], i % 2 == 0 ? 0x1Eu : 0x9Eu) << i;
    EXPECT_NE(interrupt_noted, 0u);
}

}
