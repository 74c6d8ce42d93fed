// Boot information for the walk, with what it must take from each: the
// builder's cases and one that GRUB wrote. The host tests check them; they
// also seed the fuzz run of the walk.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "boot_info_builder.h"

#include "boot_info.h"

// A refused mode leaves width, height and framebuffer at 0.
struct walk_case {
    const char *name;
    std::function<std::vector<uint8_t>()> info;
    uint16_t width, height;
    uint64_t framebuffer, ram_end;
    channel_positions channels = BACKBUFFER_CHANNELS;
    bool refused = false;
};

extern const std::vector<walk_case> walk_cases;
