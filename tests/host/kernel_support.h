// Helpers shared by the kernel's host tests: boot information built in
// memory, embedded chunks that a test fills in, and booting the kernel's
// main against the fake machine.
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

#include "lua.hpp"

// main.cpp is built with its main renamed, since the test runner has one.
int kernel_main(void);

constexpr uint32_t MULTIBOOT2_TAG_MMAP = 6;
constexpr uint32_t MULTIBOOT2_TAG_VBE = 7;
constexpr uint32_t MULTIBOOT2_TAG_FRAMEBUFFER = 8;
constexpr uint32_t MEMORY_AVAILABLE = 1;
constexpr uint32_t MEMORY_RESERVED = 2;
constexpr uint64_t MIB = 0x100000;

struct mmap_entry {
    uint64_t base;
    uint64_t length;
    uint32_t type;
};

// Multiboot2 boot information, tag by tag; bytes() ends it with an end tag
// and fills in total_size.
class boot_info_builder {
public:
    boot_info_builder();
    boot_info_builder &vbe(uint16_t width, uint16_t height, uint16_t pitch, uint8_t bits_per_pixel);
    boot_info_builder &framebuffer(uint64_t address);
    boot_info_builder &mmap(const std::vector<mmap_entry> &entries, uint32_t entry_size = 24);
    // A tag of any type whose size field says size (at least 8) and whose
    // body is zero; the next tag starts at the next multiple of 8.
    boot_info_builder &raw(uint32_t type, uint32_t size);
    const std::vector<uint8_t> &bytes();

private:
    size_t begin_tag(uint32_t type, uint32_t size);
    void put32(size_t at, uint32_t value);
    void put64(size_t at, uint64_t value);
    std::vector<uint8_t> data_;
    bool ended_ = false;
};

// Zeroes every result of the boot-information walk.
void boot_info_results_reset(void);

// Replaces the embedded chunk's text; the fixed-size arrays are padded with
// spaces, which Lua ignores.
void set_main_chunk(const std::string &source);
void set_font_chunk(const std::string &source);

constexpr uint16_t TEST_WIDTH = 16;
constexpr uint16_t TEST_HEIGHT = 8;
constexpr uint16_t TEST_PITCH = TEST_WIDTH * 4;
extern uint8_t test_screen[TEST_PITCH * TEST_HEIGHT];

// Runs the kernel's main with a 16x8 32-bit mode shown on test_screen and
// the fake heap as RAM, after resetting the fake machine.
int boot_system(const std::string &main_chunk);

// Runs Lua code on main_state; returns its error message, or "" on success.
std::string run_lua(const std::string &code);

// tostring() of a Lua expression evaluated on main_state.
std::string lua_eval(const std::string &expression);
