"""From the loader's hand-over to main: the processor state main starts in,
the interrupt table, the page tables and the identity map. One boot, held
at boot_entry and then at the first instruction of main."""

import struct
import unittest

from harness import GdbError, Machine
from harness.boot_info import boot_info_tag
from harness.headers import MULTIBOOT2, X86

CR0_PE = 1 << 0             # set by the loader, not by boot
EFER_LMA = 1 << 10          # set by the processor
EFLAGS_IF = 1 << 9
BOOT_STACK_SIZE = X86.BOOT_STACK_SIZE

PAGE_SIZE = X86.PAGE_SIZE
ENTRIES = X86.PAGE_ENTRIES
PRESENT_WRITABLE = X86.PTE_PRESENT_WRITABLE
ACCESSED_DIRTY = 0x60       # set by the processor as it walks and writes
PAGE_DIR_BLOCK_SIZE = X86.PAGE_DIR_BLOCK_SIZE
GIB = 1 << 30
MAPPED_GIB = X86.IDENTITY_MAPPED_GIB
IDENTITY_MAP_END = MAPPED_GIB * GIB
IDT_LIMIT = X86.IDT_VECTORS * X86.IDT_GATE_SIZE - 1


class BootEntry(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine = Machine("bringup", paused=True, lifetime=90).start()
        cls.addClassCleanup(cls.machine.close)
        # Hardware breakpoint: the loader has not written the image yet.
        cls.at_entry = cls.machine.run_to("boot_entry", timeout=30, hardware=True)
        cls.at_main = cls.machine.run_to("main", timeout=30)
        cls.cpu_at_main = cls.machine.cpu_state()

    def test_loader_hands_over_in_protected_mode(self):
        regs = self.at_entry
        self.assertEqual(regs["rax"] & 0xFFFFFFFF, MULTIBOOT2.MULTIBOOT2_LOADER_MAGIC)
        self.assertTrue(regs["cr0"] & CR0_PE)
        self.assertFalse(regs["cr0"] & X86.CR0_PG)
        self.assertEqual(self.machine.read_u64("boot_info"), regs["rbx"] & 0xFFFFFFFF,
                         "boot_info holds the loader's EBX, high half 0")

    def test_processor_state_at_main(self):
        regs, cpu = self.at_main, self.cpu_at_main
        for cr0 in (regs["cr0"], cpu["CR0"]):
            self.assertFalse(cr0 & X86.CR0_EM, "CR0.EM")
            wanted = X86.CR0_MP | X86.CR0_PG
            self.assertEqual(cr0 & wanted, wanted, "CR0.MP and CR0.PG")
        for cr4 in (regs["cr4"], cpu["CR4"]):
            wanted = X86.CR4_PAE | X86.CR4_OSFXSR | X86.CR4_OSXMMEXCPT
            self.assertEqual(cr4 & wanted, wanted, "CR4.PAE, OSFXSR, OSXMMEXCPT")
        long_mode = X86.EFER_LME | EFER_LMA
        self.assertEqual(cpu["EFER"] & long_mode, long_mode)
        self.assertEqual(regs["cr3"], self.machine.address("pml4"))
        self.assertEqual(cpu["FCW"], X86.X87_CONTROL_WORD)
        self.assertEqual(regs["fctrl"], X86.X87_CONTROL_WORD)
        self.assertTrue(regs["eflags"] & EFLAGS_IF, "interrupts enabled")
        self.assertEqual(regs["cs"], X86.KERNEL_CODE_SELECTOR)
        for segment in ("ds", "es", "fs", "gs", "ss"):
            self.assertEqual(regs[segment], 0, segment)
            self.assertEqual(cpu[segment.upper()], 0, segment)
        stack_top = self.machine.address("boot_stack") + BOOT_STACK_SIZE
        self.assertEqual(regs["rsp"], stack_top - 8)

    def test_zero_initialised_data_reads_zero(self):
        m = self.machine
        # Everything after the page tables up to the heap is kernel and
        # fixture globals; only the timer may have run since sti, a few
        # times at most when a loaded host delays the stop at main.
        start = m.address("page_dir_blocks") + MAPPED_GIB * PAGE_DIR_BLOCK_SIZE
        data = bytearray(m.read_memory(start, m.address("heap_start") - start))
        self.assertLessEqual(m.read_u64("tick_count"), 10)
        self.assertIn(m.read_u32("last_interrupt"), (0, X86.VECTOR_TIMER))
        for name, size in (("tick_count", 8), ("last_interrupt", 4)):
            at = m.address(name) - start
            data[at:at + size] = bytes(size)
        self.assertEqual(data.count(0), len(data))

    def test_gdt_and_idt_registers(self):
        m, cpu = self.machine, self.cpu_at_main
        self.assertEqual((cpu["GDT_BASE"], cpu["GDT_LIMIT"]), (m.address("gdt"), 0x17))
        self.assertEqual((cpu["IDT_BASE"], cpu["IDT_LIMIT"]), (m.address("idt"), IDT_LIMIT))
        limit, base = struct.unpack("<HQ", m.read_memory("idtr", 10))
        self.assertEqual((limit, base), (IDT_LIMIT, m.address("idt")))

    def test_every_gate_leads_to_its_stub(self):
        m = self.machine
        stubs = m.address("isr_stubs")
        table = m.read_memory("idt", X86.IDT_VECTORS * X86.IDT_GATE_SIZE)
        for vector in range(X86.IDT_VECTORS):
            low, selector, ist, attributes, middle, high, reserved = struct.unpack_from(
                "<HHBBHII", table, vector * X86.IDT_GATE_SIZE)
            self.assertEqual(low | middle << 16 | high << 32, stubs + X86.ISR_STUB_SIZE * vector,
                             f"gate {vector}")
            self.assertEqual((selector, ist, attributes, reserved),
                             (X86.KERNEL_CODE_SELECTOR, 0, X86.GATE_INTERRUPT, 0), f"gate {vector}")

    def test_page_tables_map_the_first_four_gibibytes(self):
        m = self.machine
        def entries_at(address, size):
            return tuple(entry & ~ACCESSED_DIRTY for entry in
                         struct.unpack(f"<{size // 8}Q", m.read_physical(address, size)))
        pml4 = entries_at(m.address("pml4"), PAGE_SIZE)
        pdpt = entries_at(m.address("pdpt"), PAGE_SIZE)
        blocks_at = m.address("page_dir_blocks")
        self.assertEqual(pml4, (m.address("pdpt") | PRESENT_WRITABLE,) + (0,) * (ENTRIES - 1))
        self.assertEqual(pdpt, tuple(blocks_at + i * PAGE_DIR_BLOCK_SIZE | PRESENT_WRITABLE
                                     for i in range(MAPPED_GIB)) + (0,) * (ENTRIES - MAPPED_GIB))
        entries = entries_at(blocks_at, MAPPED_GIB * PAGE_DIR_BLOCK_SIZE)
        per_block = PAGE_DIR_BLOCK_SIZE // 8
        for i in range(MAPPED_GIB):
            block = entries[i * per_block:(i + 1) * per_block]
            table_at = blocks_at + i * PAGE_DIR_BLOCK_SIZE + PAGE_SIZE
            self.assertEqual(block[:ENTRIES], tuple(
                table_at + j * PAGE_SIZE | PRESENT_WRITABLE for j in range(ENTRIES)),
                f"page directory {i}")
            first_page = i * GIB
            self.assertEqual(block[ENTRIES:], tuple(range(
                first_page | PRESENT_WRITABLE, first_page + GIB, PAGE_SIZE)),
                f"page tables of block {i}")
        self.assertRegex(m.hmp("info mem").strip(),
                         rf"^0000000000000000-{IDENTITY_MAP_END:016x} {IDENTITY_MAP_END:016x} -rw$")

    def framebuffer_address(self):
        tag = boot_info_tag(self.machine, MULTIBOOT2.MULTIBOOT2_TAG_FRAMEBUFFER)
        if tag is None:
            self.fail("no framebuffer tag")
        return struct.unpack_from("<Q", tag, MULTIBOOT2.MULTIBOOT2_FRAMEBUFFER_ADDR_OFFSET)[0]

    def test_virtual_addresses_below_four_gibibytes_are_physical(self):
        m = self.machine
        # Low memory, the heap, the last page of RAM, video memory.
        for address in (0x7000, m.address("heap_start"), 0x0FFFF000,
                        self.framebuffer_address() + 0x1230):
            with self.subTest(address=hex(address)):
                original = m.read_memory(address, 16)
                pattern = bytes(((address >> 12) + 37 * n) & 0xFF for n in range(16))
                m.write_memory(address, pattern)
                try:
                    self.assertEqual(m.read_physical(address, 16), pattern)
                finally:
                    m.write_memory(address, original)
        # The BIOS ROM just below 4 GiB cannot be written: compare reads.
        self.assertEqual(m.read_memory(IDENTITY_MAP_END - 16, 16),
                         m.read_physical(IDENTITY_MAP_END - 16, 16))
        with self.assertRaises(GdbError):
            m.read_memory(IDENTITY_MAP_END, 8)


if __name__ == "__main__":
    unittest.main()
