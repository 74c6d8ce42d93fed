"""Faults and vectors: a page fault and a general-protection fault reach
isr_dispatch with their frame and end in a panic that never returns to the
faulting instruction, and isr_dispatch gets each vector's own number
through its stub. A boot of the bring-up image for each; the probes are
left through the debugger."""

import unittest

from bringup import BringupMachine
from harness.headers import X86

EFLAGS_IF = 1 << 9
EFLAGS_RF = 1 << 16             # set in the saved flags of a fault
UNMAPPED_ADDRESS = X86.IDENTITY_MAPPED_GIB << 30   # the first byte past the identity map
SELECTOR_PAST_GDT = X86.GDT_DESCRIPTORS * 8
ERROR_CODE_VECTORS = {v for v in range(X86.EXCEPTION_VECTORS) if X86.ERROR_CODE_VECTORS >> v & 1}


# isr_common's pushes, from the frame's start (struct interrupt_frame).
FRAME_WORDS = 23
FRAME_RAX, FRAME_ERROR_CODE, FRAME_RIP, FRAME_RSP = 15, 17, 18, 21
PANIC_TICKS = 200               # how long, in timer ticks, a panic is watched


class Fault(BringupMachine):
    def check_fault(self, probe, instruction, vector, error_code):
        """Runs a probe whose `instruction` faults with `vector`, follows
        the fault to the panic's one breakpoint, and watches the machine
        wait there: never back at the instruction, the timer still going."""
        m = self.machine
        faulting = m.address(instruction)
        m.breakpoint(faulting)
        self.run_probe(probe)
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
        frame = m.read_u64(at_dispatch["rsi"], count=FRAME_WORDS)
        self.assertEqual((frame[FRAME_ERROR_CODE], frame[FRAME_RIP], frame[FRAME_RSP], frame[FRAME_RAX]),
                         (error_code, faulting, before["rsp"], before["rax"]),
                         "the frame isr_dispatch is handed")

        m.run_to("debug_break")
        m.breakpoint("debug_break")
        ticks = m.read_u64("tick_count")
        m.cont()
        # A breakpoint reached stops the machine, and with it the timer.
        m.wait_for_memory("tick_count", lambda now: now >= ticks + PANIC_TICKS, timeout=30,
                          message="the timer, with the panic waiting and no breakpoint reached")
        self.assertTrue(m.running, "stopped again at the instruction or a second debug_break")
        m.serial.wait_for(b"backtrace:")
        return m.serial.received.decode(errors="replace")


class PageFault(Fault):
    def test_page_fault_panics_and_never_returns(self):
        text = self.check_fault("probe_page_fault", "probe_page_fault_access",
                                X86.VECTOR_PAGE_FAULT, 0)
        self.assertIn("panic: exception 14 (page fault), error code 0x0\r\n", text)
        self.assertIn(f"cr2 {UNMAPPED_ADDRESS:#018x}", text)
        # The faulting instruction is named by the label on it.
        faulting = self.machine.address("probe_page_fault_access")
        self.assertIn(f"backtrace:\r\n  {faulting:#018x} probe_page_fault_access+0x0\r\n", text)


class GeneralProtection(Fault):
    def test_general_protection_fault_panics_and_never_returns(self):
        text = self.check_fault("probe_general_protection", "probe_general_protection_load",
                                X86.VECTOR_GENERAL_PROTECTION, SELECTOR_PAST_GDT)
        self.assertIn(f"panic: exception 13 (general protection), error code {SELECTOR_PAST_GDT:#x}\r\n",
                      text)


class Vectors(BringupMachine):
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
