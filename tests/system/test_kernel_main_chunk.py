"""Two boots of the kernel's main with main chunks that a person would
stop at: one that does not compile, and one that makes musl's errno work
while the timer keeps interrupting it."""

import unittest

from harness import Machine, wait_until


class MainChunk(unittest.TestCase):
    def test_syntax_error_is_left_in_last_error(self):
        with Machine("kernel_syntax_error", paused=True, lifetime=90, timeout=30) as m:
            m.run_to("debug_break", timeout=60)
            message = m.read_memory(m.read_u64("last_error"), 128).split(b"\0")[0].decode()
            self.assertTrue(message.startswith('[string "quillbase"]:1:'), message)
            # Nothing ran, so nothing else stops at the breakpoint.
            self.assertEqual(m.count_hits("debug_break", 2.0), 0)

    def test_errno_survives_interrupts(self):
        with Machine("errno_after_interrupts", lifetime=200, timeout=30) as m:
            def report():
                complete = m.debugcon_text().split("\n")[:-1]
                return next((l for l in complete if l.startswith("errno_after_interrupts: ")), None)
            line = wait_until(report, 180, "the errno report on port 0xE9")
            self.assertIn(": ok,", line)


if __name__ == "__main__":
    unittest.main()
