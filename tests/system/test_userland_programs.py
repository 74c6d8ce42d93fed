"""Ordinary programs on the real image (1024x768), sent over the serial
line as files and as commands: Lua functions that C calls back and a program's own coroutines,
both under the count hook, commands that clear globals or end with os.exit.
Correct programs give their results, and the display keeps drawing. One
boot; the steps run in the order of their names."""

import os
import unittest

from harness import reference
from harness.booted_case import BootedCase, image_missing
from harness.console import wait_for_lines
from harness.lua_runner import run_lua
from harness.squares import record_square_colours, wait_for_square_changes

HERE = os.path.dirname(os.path.abspath(__file__))
# Run from here under this name, so messages name the file alike.
COROUTINES = os.path.join("fixtures", "coroutines.lua")
CALLBACKS = os.path.join(HERE, "fixtures", "callbacks_in_task.lua")
CALLBACK_RESULTS = """\
sort true true
gsub 10240 true
function 10000 100010000
exec 10000 50005000
ended\ttrue\tnil
preempted\ttrue
"""
RUN_SECONDS = 600
WIPE = b"\x0c"
OUTPUT_SECONDS = 120


@unittest.skipIf(image_missing() or reference.missing(), image_missing() or reference.missing())
class Programs(BootedCase):
    def assert_drawing(self):
        wait_for_square_changes(self.machine.screenshot)

    def type(self, line):
        """Sends the line and Enter over the serial line, on a cleared console."""
        self.machine.serial.send(WIPE + line.encode() + b"\r")

    def command(self, line, output):
        """Types the line on a cleared console and waits until the output
        lines stand under it."""
        self.type(line)
        wait_for_lines(self.machine.screenshot, ["> " + line] + output + ["> "], OUTPUT_SECONDS)

    def test_1_callbacks_run_whole_in_a_finely_hooked_task(self):
        self.assert_drawing()
        with open(CALLBACKS) as f:
            stdout, status, message = run_lua(self.target, f.read(), "callbacks_in_task.lua",
                                              RUN_SECONDS)
        self.assertEqual((status, message), (0, ""))
        self.assertEqual(stdout.decode(), CALLBACK_RESULTS)
        self.assert_drawing()

    def test_2_coroutines_match_the_reference_while_the_squares_change(self):
        with open(os.path.join(HERE, COROUTINES)) as f:
            source = f.read()
        seen = [set(), set(), set()]

        def watch(output):
            if b"computing\n" in output and b"long\t" not in output:
                record_square_colours(self.machine.screenshot(), seen)
        stdout, status, message = run_lua(self.target, source, COROUTINES, RUN_SECONDS,
                                          watch=watch)
        expected = reference.run_file(COROUTINES, cwd=HERE)
        self.assertEqual((status, message), (expected.status, expected.message))
        self.assertEqual(stdout.decode().splitlines(), expected.stdout.decode().splitlines())
        self.assertTrue(all(len(shades) > 1 for shades in seen),
                        f"square shades while the long coroutine ran: {seen}")

    def test_3_os_exit_ends_the_command_not_the_system(self):
        self.command("os.exit(3)", ["exit status 3"])
        self.command("print(1) os.exit() print(2)", ["1"])
        self.command("os.exit(false)", ["exit status 1"])
        self.command("print(pcall(coroutine.wrap(function() os.exit(4) end)))", ["exit status 4"])
        # Whether the task's code is reported is the console's business; the
        # command waits for the task's end, so that a report does not fall
        # into the next command.
        self.type("t=taskadd(function() os.exit(5) after_exit=1 end) "
                  "repeat coroutine.yield() until coroutine.status(t.co)=='dead'")
        self.command("print(after_exit, coroutine.status(t.co))", ["nil\tdead"])
        self.assert_drawing()

    def test_4_clearing_timer_ticks_stops_nothing(self):
        self.command("timer_ticks = nil", [])
        self.command("for i = 1, 20000000 do end print('looped')", ["looped"])
        self.command("print(6 * 7)", ["42"])
        self.assert_drawing()

    def test_5_clearing_the_standard_globals_stops_nothing(self):
        """Last: the runner itself needs these globals."""
        self.command("coroutine, table, string, math, os, io, debug, bit32, pairs, ipairs, "
                     "type, pcall, require = nil", [])
        self.command("for i = 1, 1000000 do end print(6 * 7)", ["42"])
        self.assert_drawing()


if __name__ == "__main__":
    unittest.main()
