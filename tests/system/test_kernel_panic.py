"""A fault on purpose, from Lua in a coroutine: the panic shows on the
serial line with the vector, the error code, RIP, CR2, a named backtrace
and the Lua line; it stops at debug_break once, and the machine then waits,
its timer going on, for Ctrl+Alt+Del."""

import re
import unittest

from harness import Machine, wait_until
from harness.headers import X86

UNMAPPED_ADDRESS = X86.IDENTITY_MAPPED_GIB << 30
FAULTING_LINE = 10              # fault() in fixtures/panic_fault.lua
WAIT_TICKS = 200
PAPER, INK = (96, 0, 0), (255, 255, 255)
CELL_WIDTH, LINE_HEIGHT = 8, 15     # as the fixture's one draw_text gives them


class Panic(unittest.TestCase):
    def test_fault_in_lua_shows_its_panic_and_waits(self):
        with Machine("panic_fault", paused=True, lifetime=120, timeout=30) as m:
            m.run_to("debug_break", timeout=90)
            # The guest has sent the whole panic by now, but the host may
            # still be reading it: the Lua position comes last.
            m.serial.wait_for(f'lua: [string "quillbase"]:{FAULTING_LINE}\r\n'.encode(), timeout=30)
            text = m.serial.received.decode(errors="replace")
            lines = text.split("\r\n")
            self.assertIn("panic: exception 14 (page fault), error code 0x0", lines)
            self.assertTrue(any(re.fullmatch(rf"rip 0x[0-9a-f]{{16}} cr2 {UNMAPPED_ADDRESS:#018x} .*", l)
                                for l in lines), text)
            backtrace = lines[lines.index("backtrace:") + 1:]
            frames = [l.split() for l in backtrace if l.startswith("  0x")]
            named = [f[1].split("+")[0] for f in frames if len(f) > 1]
            self.assertEqual(named[0], "fault_on_purpose", text)
            for caller_name in ("luaD_precall", "lua_pcallk", "main"):
                self.assertIn(caller_name, named, text)
            self.assertIn(f'lua: [string "quillbase"]:{FAULTING_LINE}', lines)

            m.breakpoint("debug_break")
            m.breakpoint("fault_on_purpose")
            ticks = m.read_u64("tick_count")
            m.cont()
            # A breakpoint reached stops the machine, and with it the timer.
            m.wait_for_memory("tick_count", lambda now: now >= ticks + WAIT_TICKS, timeout=60,
                              message="the timer, with the panic waiting")
            self.assertTrue(m.running, "the fault ran again, or the panic stopped twice")

            # On the screen, white on dark red, a line to each line of text.
            def first_line():
                shot = m.screenshot()
                return shot.pixel(0, 0), {shot.pixel(x, y) for y in range(LINE_HEIGHT, 2 * LINE_HEIGHT)
                                          for x in range(CELL_WIDTH, CELL_WIDTH * 40)}
            wait_until(lambda: first_line() == (PAPER, {PAPER, INK}), 60, "the panic on the screen")

if __name__ == "__main__":
    unittest.main()
