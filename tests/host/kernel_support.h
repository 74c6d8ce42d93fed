// Helpers shared by the kernel's host tests: boot information built in
// memory, embedded chunks that a test fills in, and booting the kernel's
// main against the fake machine.
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

#include "boot_info_builder.h"
#include "lua.hpp"

// main.cpp is built with its main renamed, since the test runner has one.
int kernel_main(void);

// Zeroes every result of the boot-information walk.
void boot_info_results_reset(void);

// Replaces the text of the fixture's main chunk or font; the fixed-size
// arrays are padded with spaces, which Lua ignores.
void set_main_chunk(const std::string &source);
void set_font_chunk(const std::string &source);

constexpr uint16_t TEST_WIDTH = 16;
constexpr uint16_t TEST_HEIGHT = 8;
constexpr uint16_t TEST_PITCH = TEST_WIDTH * 4;
extern uint8_t test_screen[TEST_PITCH * TEST_HEIGHT];

// Runs the kernel's main with a 16x8 32-bit mode shown on test_screen and
// the fake heap as RAM, after resetting the fake machine.
int boot_system(const std::string &main_chunk);

// The same with a width by height 32-bit mode shown on screen, which holds
// width * 4 * height bytes.
int boot_system_on(const std::string &main_chunk, uint16_t width, uint16_t height, uint8_t *screen);

// Runs Lua code on main_state; returns its error message, or "" on success.
std::string run_lua(const std::string &code);

// tostring() of a Lua expression evaluated on main_state.
std::string lua_eval(const std::string &expression);
