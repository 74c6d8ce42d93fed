"""The boot image as the loader sees it: the Multiboot2 header, the one
loadable segment and where the boot layer's data lies. Read from the ELF
file; no machine is booted."""

import struct
import unittest

from harness import Elf, image_elf
from harness.elf import PF_R, PF_W, PF_X, PT_LOAD
from harness.headers import MULTIBOOT2, X86

MULTIBOOT2_SEARCH_LIMIT = 32768
LOAD_ADDRESS = 0x100000
BOOT_STACK_SIZE = X86.BOOT_STACK_SIZE
PAGE_SIZE = X86.PAGE_SIZE
PAGE_DIR_BLOCKS_SIZE = X86.IDENTITY_MAPPED_GIB * X86.PAGE_DIR_BLOCK_SIZE


class BootImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.elf = Elf(image_elf("bringup"))

    def file_offset(self, address):
        (segment,) = self.elf.segments
        return segment.offset + address - segment.vaddr

    def test_multiboot2_header(self):
        data = self.elf.data
        # The loader scans the file, not memory, for the magic on 8-byte steps.
        offset = next(at for at in range(0, MULTIBOOT2_SEARCH_LIMIT, 8)
                      if struct.unpack_from("<I", data, at)[0] == MULTIBOOT2.MULTIBOOT2_HEADER_MAGIC)
        self.assertEqual(offset, self.file_offset(self.elf.symbol("multiboot_header").address))
        self.assertLessEqual(offset + 48, MULTIBOOT2_SEARCH_LIMIT)
        magic, arch, length, checksum = struct.unpack_from("<4I", data, offset)
        self.assertEqual((arch, length), (MULTIBOOT2.MULTIBOOT2_ARCH_I386, 48))
        self.assertEqual((magic + arch + length + checksum) & 0xFFFFFFFF, 0)
        self.assertEqual(checksum, 0x17ADAEFA)
        framebuffer = struct.unpack_from("<HHIIII", data, offset + 16)
        self.assertEqual(framebuffer, (MULTIBOOT2.MULTIBOOT2_HEADER_TAG_FRAMEBUFFER,
                                       MULTIBOOT2.MULTIBOOT2_HEADER_TAG_OPTIONAL,
                                       MULTIBOOT2.MULTIBOOT2_HEADER_FRAMEBUFFER_SIZE, 0, 0, 32),
                         "type, flags, size, width, height, depth")
        self.assertEqual(data[offset + 36:offset + 40], bytes(4), "padding to the end tag")
        self.assertEqual(struct.unpack_from("<HHI", data, offset + 40),
                         (MULTIBOOT2.MULTIBOOT2_HEADER_TAG_END, 0, 8), "end tag")

    def test_one_loadable_segment_at_one_mebibyte(self):
        loads = [s for s in self.elf.segments if s.type == PT_LOAD]
        self.assertEqual(len(loads), 1)
        (segment,) = loads
        self.assertEqual((segment.vaddr, segment.paddr), (LOAD_ADDRESS, LOAD_ADDRESS))
        self.assertEqual(segment.flags, PF_R | PF_W | PF_X)
        self.assertGreater(segment.memsz, segment.filesz, "the loader zero-fills .bss")
        self.assertEqual(self.elf.entry, self.elf.symbol("boot_entry").address)
        self.assertEqual(self.elf.symbol("multiboot_header").address, self.elf.sections[".text"].address)

    def test_sections_in_order_with_heap_after_bss(self):
        sections = self.elf.sections
        order = [".text", ".rodata", ".data", ".bss"]
        starts = [sections[name].address for name in order]
        self.assertEqual(starts, sorted(starts))
        (segment,) = self.elf.segments
        bss = sections[".bss"]
        heap = self.elf.symbol("heap_start").address
        self.assertEqual(heap, bss.address + bss.size)
        self.assertEqual(sections[".heap"].address, heap)
        self.assertEqual(sections[".heap"].size, 0)
        self.assertEqual(segment.vaddr + segment.memsz, heap)
        for name in ("gdt", "gdtr", "boot_info"):
            self.assertEqual(self.elf.section_of(self.elf.symbol(name).address), ".data", name)

    def test_bss_layout(self):
        symbol = lambda name: self.elf.symbol(name).address
        self.assertEqual(symbol("boot_stack"), self.elf.sections[".bss"].address)
        self.assertEqual(symbol("boot_stack") % 16, 0)
        self.assertEqual(symbol("idtr"), symbol("boot_stack") + BOOT_STACK_SIZE)
        self.assertGreater(symbol("idt"), symbol("idtr") + 9)
        self.assertEqual(symbol("idt") % 16, 0)
        self.assertEqual(symbol("pml4") % PAGE_SIZE, 0)
        self.assertGreaterEqual(symbol("pml4"), symbol("idt") + 4096)
        self.assertEqual(symbol("pdpt"), symbol("pml4") + PAGE_SIZE)
        self.assertEqual(symbol("page_dir_blocks"), symbol("pdpt") + PAGE_SIZE)
        for name in ("tick_count", "scancode_queue", "scancode_count", "last_interrupt"):
            self.assertGreaterEqual(symbol(name), symbol("page_dir_blocks") + PAGE_DIR_BLOCKS_SIZE, name)
            self.assertEqual(self.elf.section_of(symbol(name)), ".bss", name)

    def test_gdt_and_initial_data(self):
        read = lambda name, size: self.elf.data[
            self.file_offset(self.elf.symbol(name).address):][:size]
        self.assertEqual(struct.unpack("<3Q", read("gdt", 24)),
                         (0, 0x00AF9A000000FFFF, 0x008F92000000FFFF))
        limit, base = struct.unpack("<HQ", read("gdtr", 10))
        self.assertEqual((limit, base), (0x17, self.elf.symbol("gdt").address))
        self.assertEqual(read("boot_info", 8), bytes(8))


if __name__ == "__main__":
    unittest.main()
