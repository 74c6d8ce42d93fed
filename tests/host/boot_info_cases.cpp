/*
 * Supplies a table of boot information blocks, each paired with the mode, framebuffer address and
 * end of memory that the walk must report for it. An entry holds a function instead of bytes, so
 * its block is built, or read from disk, when the function is called and not when the table is set
 * up. Two blocks are captured files; the others come from a chained boot_info_builder, some with
 * their total_size overwritten afterwards to cut the block short.
 */
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>

#include "boot_info_cases.h"

// The builder's default mode covers 4096 * 768 bytes, 3 MiB, so from here it ends at 0xfd300000,
// below 4 GiB. The case that must cross that limit starts at 0xfff00000 instead. The captured QEMU
// block is expected to report this address too, so changing it breaks that entry.
constexpr uint64_t FB = 0xfd000000;

// Changes only the count in the first four bytes; the vector keeps its length, so the tags beyond
// the count are still there to be read by mistake. With 48, the 8-byte fixed part and a 40-byte
// memory map tag just fit, and the VBE tag behind them must go unseen. The block is taken by
// value, which leaves the caller's bytes alone.
static std::vector<uint8_t> with_total_size(std::vector<uint8_t> info, uint32_t total_size)
{
    memcpy(info.data(), &total_size, sizeof total_size);
    return info;
}

// What GRUB 2.06 handed the real image under QEMU (tools/make-iso.sh's
// 1024x768 mode, 256 MiB): every tag GRUB writes, in its order and sizes.
static std::vector<uint8_t> fixture(const char *name)
{
    // QB_HOST_FIXTURES has to be a string literal, because it is joined to the slash at compile
    // time. Binary mode keeps the bytes as they are on hosts that translate line ends.
    std::ifstream file(std::string(QB_HOST_FIXTURES "/") + name, std::ios::binary);
    // The stream buffer iterators pass every byte through, where istream_iterator would skip those
    // that look like white space. A file that cannot be opened yields an empty vector, not an
    // error here.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

static std::vector<uint8_t> grub_under_qemu()
{
    // Its entry expects memory to end at 0x100000 + 0xfee0000 = 0xffe0000, which is 128 KiB short
    // of the machine's 256 MiB.
    return fixture("boot_info_grub_qemu.bin");
}

// What GRUB 2.06's EFI build handed the same image under OVMF: no VBE tag,
// the EFI and ACPI tags, and a memory map whose region at 1 MiB ends at
// 8 MiB, where the firmware keeps pages of its own.
static std::vector<uint8_t> grub_under_ovmf()
{
    return fixture("boot_info_grub_ovmf.bin");
}

// The initialisers are positional, and an entry that stops after ram_end expects
// BACKBUFFER_CHANNELS and no refusal. Tag order matters: a VBE mode sets the size even after a
// framebuffer tag, but that tag's address is expected to survive only if a VBE mode also came
// before it. The width and height beyond 16 bits are chosen so that narrowing them too early would
// hide the error: 66560 would turn into 1024 and 66304 into 768. The header's extern declaration
// is what gives this const vector external linkage.
const std::vector<walk_case> walk_cases = {
    {"grub under qemu", grub_under_qemu, 1024, 768, FB, MIB + 0xfee0000},
    {"grub under ovmf", grub_under_ovmf, 1024, 768, 0x80000000, 8 * MIB},
    {"vbe then framebuffer", [] { return boot_info_builder().vbe(1024, 768, 4096, 32).framebuffer(FB).bytes(); },
     1024, 768, FB, 0},
    {"framebuffer then vbe", [] { return boot_info_builder().framebuffer(FB).vbe(1024, 768, 4096, 32).bytes(); },
     1024, 768, 0, 0},
    {"no tags", [] { return boot_info_builder().bytes(); }, 0, 0, 0, 0},
    // Without a VBE block that describes a mode (under UEFI, say), the
    // framebuffer tag describes it.
    {"framebuffer tag alone", [] { return boot_info_builder().framebuffer(FB).bytes(); }, 1024, 768, FB, 0},
    {"vbe without a mode, then framebuffer",
     [] { return boot_info_builder().vbe(0, 0, 0, 0).framebuffer(FB).bytes(); }, 1024, 768, FB, 0},
    {"framebuffer before a vbe mode gives way to it",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .bits_per_pixel = 24}).vbe(800, 600, 3200, 32).bytes(); },
     800, 600, 0, 0},
    {"grub under uefi: its tags walked over, the mode from the framebuffer tag",
     [] {
         // As in the other builder lambdas, the deduced return type is a plain vector, so the
         // bytes are copied out before the temporary builder dies; a reference return type would
         // dangle. The raw tags have zero bodies and serve only as distance to be stepped over:
         // size 9 takes 16 bytes, 29 takes 32 and 44 takes 48. Memory must end at 1 + 7 = 8 MiB,
         // since the region that follows is reserved.
         return boot_info_builder()
             .raw(21, 12).raw(1, 9).raw(2, 29).raw(10, 28)
             .mmap({{0, 0xa0000, MULTIBOOT2_MEMORY_AVAILABLE}, {MIB, 7 * MIB, MULTIBOOT2_MEMORY_AVAILABLE},
                    {8 * MIB, MIB, MULTIBOOT2_MEMORY_RESERVED}})
             .raw(17, 16 + 48 * 40).raw(12, 16).raw(14, 28).raw(15, 44).raw(18, 8).raw(20, 16)
             .framebuffer(framebuffer_mode{.address = 0x80000000, .width = 1280, .height = 800, .pitch = 5120})
             .bytes();
     },
     1280, 800, 0x80000000, 8 * MIB},
    {"a pitch wider than the row",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .width = 1000, .height = 700, .pitch = 4096}).bytes(); },
     1000, 700, FB, 0},
    {"two framebuffer tags: the later wins",
     [] { return boot_info_builder().framebuffer(FB).framebuffer(framebuffer_mode{.address = FB + MIB, .width = 640, .height = 480, .pitch = 2560}).bytes(); },
     640, 480, FB + MIB, 0},
    {"red, green, blue from the low byte up",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .red_position = 0, .green_position = 8, .blue_position = 16}).bytes(); },
     1024, 768, FB, 0, {0, 8, 16}},
    {"channels in the top three bytes",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .red_position = 8, .green_position = 16, .blue_position = 24}).bytes(); },
     1024, 768, FB, 0, {8, 16, 24}},
    {"a vbe mode keeps the usual order whatever the framebuffer tag says",
     [] { return boot_info_builder().vbe(1024, 768, 4096, 32).framebuffer(framebuffer_mode{.address = FB, .red_position = 0, .blue_position = 16}).bytes(); },
     1024, 768, FB, 0},
    // Modes the swap cannot show: refused, with nothing of them kept.
    {"24 bits per pixel", [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .bits_per_pixel = 24}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"16 bits per pixel", [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .bits_per_pixel = 16}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"indexed colour",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .bits_per_pixel = 8, .type = MULTIBOOT2_FRAMEBUFFER_INDEXED}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"indexed colour even of 32 bits",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .type = MULTIBOOT2_FRAMEBUFFER_INDEXED}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"ega text",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = 0xb8000, .width = 80, .height = 25, .pitch = 160, .bits_per_pixel = 16, .type = MULTIBOOT2_FRAMEBUFFER_EGA_TEXT}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"a channel of 10 bits",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .red_position = 20, .green_position = 10, .red_size = 10, .green_size = 10, .blue_size = 10}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"a channel off a byte boundary",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .green_position = 4}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"a channel beyond the pixel",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .red_position = 32}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"two channels in one byte",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .green_position = 0}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"no width", [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .width = 0}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"no height", [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .height = 0}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"a row longer than the pitch",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .pitch = 4092}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"a pitch not of whole pixels",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .pitch = 4098}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"a pitch beyond 16 bits",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = 0x10000000, .width = 16384, .height = 16, .pitch = 65536}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"a width beyond 16 bits",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .width = 65536 + 1024}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"a height beyond 16 bits",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = 0x1000000, .width = 1, .height = 65536 + 768, .pitch = 4}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"a framebuffer above 4 GiB",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = 0x800000000}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"a framebuffer that crosses 4 GiB",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = 0xfff00000}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"a framebuffer at address 0", [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = 0}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"a tag that ends before the colour positions",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .tag_size = 32}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"a tag that ends before its type",
     [] { return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .tag_size = 16}).bytes(); },
     0, 0, 0, 0, BACKBUFFER_CHANNELS, true},
    {"the memory still comes from the memory map when the mode is refused",
     [] {
         // The refused tag comes first, so this fails if a refusal ends the walk: the map behind
         // it must still give 1 + 127 = 128 MiB. The channels are spelled out below only to reach
         // the refused field after them.
         return boot_info_builder().framebuffer(framebuffer_mode{.address = FB, .bits_per_pixel = 24})
             .mmap({{MIB, 127 * MIB, MULTIBOOT2_MEMORY_AVAILABLE}}).bytes();
     },
     0, 0, 0, 128 * MIB, BACKBUFFER_CHANNELS, true},
    {"two vbe tags, framebuffer between",
     [] { return boot_info_builder().vbe(640, 480, 2560, 32).framebuffer(FB).vbe(800, 600, 3200, 32).bytes(); },
     800, 600, FB, 0},
    {"tag size 20 is followed 24 bytes on",
     [] { return boot_info_builder().raw(99, 20).vbe(640, 480, 2560, 32).bytes(); }, 640, 480, 0, 0},
    {"adjacent available regions are not merged",
     [] {
         // The second region ends at 1 + 15 = 16 MiB, exactly where the third begins. Merging them
         // would give 128 MiB, but the expected end is that of the region starting at 1 MiB alone.
         // The region at 0 must not count either.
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
         // Sizes 9 and 17 take up 16 and 24 bytes, so the tags behind them are found only if the
         // walk rounds up. Both mode tags say 1024x768, but the address can come only from the
         // framebuffer tag.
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
