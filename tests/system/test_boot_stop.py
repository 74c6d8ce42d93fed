"""A vector that nothing expects: isr_dispatch calls debug_break and the
machine stops there for good, interrupts disabled, with the vector in
last_interrupt. One boot, which this test ends."""

import unittest

from harness import Machine

UNEXPECTED_VECTOR = 0x50
EFLAGS_IF = 1 << 9


class UnexpectedVector(unittest.TestCase):
    def setUp(self):
        self.machine = Machine("bringup", lifetime=60).start()
        self.addCleanup(self.machine.close)
        self.machine.wait_for_memory("tick_count", lambda ticks: ticks >= 50, timeout=30)

    def test_unexpected_vector_stops_the_machine(self):
        m = self.machine
        debug_break = m.breakpoint("debug_break")
        m.write_u64("probe_request", m.address("probe_unexpected_vector"))
        self.assertEqual(m.wait_stop(10), debug_break)
        self.assertEqual(m.read_u32("last_interrupt"), UNEXPECTED_VECTOR)
        dispatch = m.symbol("isr_dispatch")
        caller = m.read_u64(m.registers()["rsp"])
        self.assertTrue(dispatch.address <= caller < dispatch.address + dispatch.size,
                        "debug_break is called by isr_dispatch")
        m.clear_breakpoint(debug_break)
        m.cont()

        # Stopped: no tick, no key, no further debug_break, and no return.
        ticks, keys = m.read_u64("tick_count"), m.read_u32("scancode_count")
        m.send_scancodes([0x1E, 0x9E])
        self.assertEqual(m.count_hits("debug_break", 1.0), 0)
        self.assertEqual(m.read_u64("tick_count"), ticks)
        self.assertEqual(m.read_u32("scancode_count"), keys)
        self.assertEqual(m.read_u64("probes_done"), 0)
        self.assertEqual(m.read_u32("last_interrupt"), UNEXPECTED_VECTOR)
        m.pause()
        self.assertFalse(m.registers()["eflags"] & EFLAGS_IF)
        self.assertFalse(m.exited(), "QEMU itself still runs")


if __name__ == "__main__":
    unittest.main()
