"""Faults and vectors: a page fault and a general-protection fault return to
the faulting instruction with the stack as it was, and isr_dispatch gets
each vector's own number through its stub. One boot of the bring-up image;
the probes are left through the debugger."""

import unittest

from bringup import BringupMachine
from harness.headers import X86

EFLAGS_IF = 1 << 9
EFLAGS_RF = 1 << 16             # set in the saved flags of a fault
UNMAPPED_ADDRESS = X86.IDENTITY_MAPPED_GIB << 30   # the first byte past the identity map
SELECTOR_PAST_GDT = X86.GDT_DESCRIPTORS * 8
ERROR_CODE_VECTORS = {v for v in range(X86.EXCEPTION_VECTORS) if X86.ERROR_CODE_VECTORS >> v & 1}
GENERAL_REGISTERS = ["rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp",
                     "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"]


class Faults(BringupMachine):
    def check_fault(self, probe, instruction, vector, error_code, release):
        """Runs a probe whose `instruction` faults with `vector` until the
        test changes RAX to `release`, and follows the fault around."""
        m = self.machine
        faulting = m.address(instruction)
        m.breakpoint(faulting)
        done = self.run_probe(probe)
        self.assertEqual(m.wait_stop(10), faulting)
        before = m.registers()

        at_stub = m.run_to(m.address("isr_stubs") + X86.ISR_STUB_SIZE * vector)
        code, rip, cs, rflags, rsp, ss = m.read_u64(at_stub["rsp"], count=6)
        self.assertEqual((code, rip, cs, rsp, ss),
                         (error_code, faulting, X86.KERNEL_CODE_SELECTOR, before["rsp"], 0))
        self.assertEqual(rflags & ~EFLAGS_RF, before["eflags"])
        self.assertTrue(rflags & EFLAGS_IF)

        at_dispatch = m.run_to("isr_dispatch")
        self.assertEqual(at_dispatch["rdi"] & 0xFFFFFFFF, vector)
        self.assertEqual(at_dispatch["rsp"] % 16, 8, "called with an aligned stack")
        m.run_to("debug_break")

        again = m.run_to(faulting)
        self.assertEqual({r: again[r] for r in GENERAL_REGISTERS},
                         {r: before[r] for r in GENERAL_REGISTERS})
        self.assertEqual(again["eflags"], before["eflags"])
        m.clear_breakpoint(faulting)
        # Nothing changed, so it faults again and again.
        m.wait_for_hits("debug_break", 3)

        m.run_to(faulting)
        m.set_register("rax", release)
        m.clear_breakpoints()
        m.cont()
        m.wait_for_memory("probes_done", lambda count: count == done + 1, timeout=5)
        return at_stub

    def test_page_fault_returns_to_the_faulting_read(self):
        at_stub = self.check_fault("probe_page_fault", "probe_page_fault_access",
                                   X86.VECTOR_PAGE_FAULT, 0,
                                   release=self.machine.address("probe_expected_registers"))
        self.assertEqual(at_stub["cr2"], UNMAPPED_ADDRESS)

    def test_general_protection_fault_returns_to_the_faulting_load(self):
        self.check_fault("probe_general_protection", "probe_general_protection_load",
                         X86.VECTOR_GENERAL_PROTECTION, SELECTOR_PAST_GDT, release=0)

    def test_every_vector_without_error_code_reaches_dispatch_with_its_number(self):
        m = self.machine
        dispatch = m.breakpoint("isr_dispatch")
        done = self.run_probe("probe_every_vector")
        vectors = [v for v in range(X86.IDT_VECTORS) if v not in ERROR_CODE_VECTORS]
        seen = []
        while len(seen) < len(vectors):
            self.assertEqual(m.wait_stop(10), dispatch)
            regs = m.registers()
            vector = regs["rdi"] & 0xFFFFFFFF
            if not seen and vector == X86.VECTOR_TIMER:
                m.cont()            # the timer, before the probe disables interrupts
                continue
            seen.append(vector)
            self.assertEqual(regs["rsp"] % 16, 8, f"vector {vector}: stack alignment")
            # Return from isr_dispatch at once, as if it had handled the
            # vector: isr_common's restore and IRETQ still run for real.
            m.set_register("rip", m.read_u64(regs["rsp"]))
            m.set_register("rsp", regs["rsp"] + 8)
            m.cont()
        m.clear_breakpoints()
        m.cont()
        self.assertEqual(seen, vectors)
        m.wait_for_memory("probes_done", lambda count: count == done + 1, timeout=5)


if __name__ == "__main__":
    unittest.main()
