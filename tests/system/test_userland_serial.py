"""The serial line (COM1) as a second console of the real image: what a
terminal types there comes back exactly, raw mode runs a tool's program,
nothing is lost while a long command runs, and the screen shows what it
shows for keys."""

import unittest

from harness import wait_until
from harness.booted_case import BootedCase, image_missing
from harness.console import as_shown, read_screen
from harness.lua_runner import run_lua
from harness.typist import type_line

PRINTABLE = bytes(range(0x20, 0x7F))
WIPE = b"\x0c"
OUTPUT_SECONDS = 60
LONG_COMMAND_SECONDS = 300
# Commands sent while fib(27) runs: more bytes than the kernel's ring and
# the UART's FIFO hold together.
COUNTED_COMMANDS = 500


@unittest.skipIf(image_missing(), image_missing())
class SerialConsole(BootedCase):
    def setUp(self):
        self.line = self.machine.serial
        self.line.send(WIPE)

    def command(self, text, answer):
        """Sends `text` and Enter; waits for `answer` after the echo and
        returns what came back from the echo on."""
        start = len(self.line.received)
        self.line.send(text + b"\r")
        echoed = self.line.wait_for(text + b"\r\n", start, OUTPUT_SECONDS)
        end = self.line.wait_for(answer, echoed, LONG_COMMAND_SECONDS)
        return self.line.received[echoed - len(text) - 2:end]

    def test_every_printable_character_comes_back(self):
        """Capitals and all punctuation, echoed and printed exactly."""
        text = b"print([==[" + PRINTABLE + b"]==])"
        got = self.command(text, PRINTABLE + b"\r\n")
        self.assertEqual(got, text + b"\r\n" + PRINTABLE + b"\r\n")

    def test_raw_mode_runs_a_program_of_many_lines(self):
        source = "\n".join([
            "local t = {}",
            "for i = 1, 5 do t[#t + 1] = i * i end",
            "assert(#t ~= 0 and t[1] ~= t[2])",
            'print(string.format("%d squares, the last %d", #t, t[#t]))',
            'io.write("UPPER ", ("%5.1f"):format(2.25), "\\n")',
        ])
        self.assertEqual(run_lua(self.target, source, "squares.lua", OUTPUT_SECONDS),
                         (b"5 squares, the last 25\nUPPER   2.2\n", 0, ""))

    def test_bytes_sent_during_a_long_command_all_arrive(self):
        self.command(b'n = 0 print("from zero")', b"from zero\r\n")
        start = len(self.line.received)
        self.line.send(b"print(fib(27))\r" + b"n = n + 1\r" * COUNTED_COMMANDS +
                       b'print("counted " .. n)\r')
        self.line.wait_for(b"counted %d\r\n" % COUNTED_COMMANDS, start, LONG_COMMAND_SECONDS)

    def test_the_screen_shows_what_it_shows_for_keys(self):
        text = "print(6 * 7)"

        answered = [as_shown("> " + text), "42"]

        def console_after(send):
            send()
            return wait_until(lambda: (lambda lines: lines[:2] == answered and lines)(
                read_screen(self.machine.screenshot()).lines), OUTPUT_SECONDS,
                "the command's answer on the screen")
        by_line = console_after(lambda: self.line.send(WIPE + text.encode() + b"\r"))
        by_keys = console_after(lambda: type_line(self.target, text))
        self.assertEqual(by_line, by_keys)


if __name__ == "__main__":
    unittest.main()
