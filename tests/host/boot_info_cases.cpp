#include <string.h>

#include <fstream>
#include <iterator>

#include "boot_info_cases.h"

constexpr uint64_t FB = 0xfd000000;

static std::vector<uint8_t> with_total_size(std::vector<uint8_t> info, uint32_t total_size)
{
    memcpy(info.data(), &total_size, sizeof total_size);
    return info;
}

// What GRUB 2.06 handed the real image under QEMU (tools/make-iso.sh's
// 1024x768 mode, 256 MiB): every tag GRUB writes, in its order and sizes.
static std::vector<uint8_t> grub_under_qemu()
{
    std::ifstream file(QB_HOST_FIXTURES "/boot_info_grub_qemu.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

const std::vector<walk_case> walk_cases = {
    {"grub under qemu", grub_under_qemu, 1024, 768, FB, MIB + 0xfee0000},
    {"vbe then framebuffer", [] { return boot_info_builder().vbe(1024, 768, 4096, 32).framebuffer(FB).bytes(); },
     1024, 768, FB, 0},
    {"framebuffer then vbe", [] { return boot_info_builder().framebuffer(FB).vbe(1024, 768, 4096, 32).bytes(); },
     1024, 768, 0, 0},
    {"no vbe", [] { return boot_info_builder().framebuffer(FB).bytes(); }, 0, 0, 0, 0},
    {"vbe without a mode", [] { return boot_info_builder().vbe(0, 0, 0, 0).framebuffer(FB).bytes(); },
     0, 0, 0, 0},
    {"two vbe tags, framebuffer between",
     [] { return boot_info_builder().vbe(640, 480, 2560, 32).framebuffer(FB).vbe(800, 600, 3200, 32).bytes(); },
     800, 600, FB, 0},
    {"tag size 20 is followed 24 bytes on",
     [] { return boot_info_builder().raw(99, 20).vbe(640, 480, 2560, 32).bytes(); }, 640, 480, 0, 0},
    {"adjacent available regions are not merged",
     [] {
         return boot_info_builder()
             .mmap({{0, 0x9fc00, MULTIBOOT2_MEMORY_AVAILABLE}, {MIB, 15 * MIB, MULTIBOOT2_MEMORY_AVAILABLE},
                    {16 * MIB, 112 * MIB, MULTIBOOT2_MEMORY_AVAILABLE}})
             .bytes();
     },
     0, 0, 0, 16 * MIB},
    {"region at 1 MiB reserved",
     [] { return boot_info_builder().mmap({{MIB, 127 * MIB, MULTIBOOT2_MEMORY_RESERVED}}).bytes(); }, 0, 0, 0, 0},
    {"exact length", [] { return boot_info_builder().mmap({{MIB, 0x7ee0000, MULTIBOOT2_MEMORY_AVAILABLE}}).bytes(); },
     0, 0, 0, MIB + 0x7ee0000},
    {"entry_size 40",
     [] { return boot_info_builder().mmap({{0, MIB, MULTIBOOT2_MEMORY_AVAILABLE}, {MIB, 7 * MIB, MULTIBOOT2_MEMORY_AVAILABLE}}, 40).bytes(); },
     0, 0, 0, 8 * MIB},
    {"later entry wins",
     [] { return boot_info_builder().mmap({{MIB, MIB, MULTIBOOT2_MEMORY_AVAILABLE}, {MIB, 3 * MIB, MULTIBOOT2_MEMORY_AVAILABLE}}).bytes(); },
     0, 0, 0, 4 * MIB},
    {"everything", [] {
         return boot_info_builder().raw(1, 9).vbe(1024, 768, 4096, 32).raw(2, 17).framebuffer(FB)
             .mmap({{MIB, 127 * MIB, MULTIBOOT2_MEMORY_AVAILABLE}}).bytes();
     },
     1024, 768, FB, 128 * MIB},
    // Malformed information: the walk stops, keeping what came before.
    {"tag size below 8 stops the walk",
     [] { return boot_info_builder().vbe(640, 480, 2560, 32).raw(99, 4).framebuffer(FB).bytes(); },
     640, 480, 0, 0},
    {"entry_size 0 stops the walk",
     [] { return boot_info_builder().mmap({{MIB, MIB, MULTIBOOT2_MEMORY_AVAILABLE}}, 0).vbe(640, 480, 2560, 32).bytes(); },
     0, 0, 0, 0},
    {"tags past total_size are not read",
     [] { return with_total_size(boot_info_builder().mmap({{MIB, MIB, MULTIBOOT2_MEMORY_AVAILABLE}}).vbe(640, 480, 2560, 32).bytes(), 48); },
     0, 0, 0, 2 * MIB},
    {"a tag reaching past total_size is not read",
     [] { return with_total_size(boot_info_builder().vbe(640, 480, 2560, 32).bytes(), 700); }, 0, 0, 0, 0},
    {"total_size below the fixed part", [] { return with_total_size(boot_info_builder().vbe(640, 480, 2560, 32).bytes(), 4); },
     0, 0, 0, 0},
};
