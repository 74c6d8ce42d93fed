"""Commands that once took the console down, each on a fresh boot of the
real image: after each, `print(6*7)` still answers on the screen and on the
serial line. Commands go in over the serial line, Ctrl+C from the
keyboard."""

import re
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import Machine, wait_until
from harness.booted_case import IMAGE, image_missing
from harness.console import read_screen
from harness.lua_runner import Booted, wait_ready
from harness.typist import send_batches, stroke_batches

# A small machine fills its heap soon.
MEMORY = "64M"
STEP_SECONDS = 300
# Boots at once, each one QEMU: few enough beside ctest's other jobs.
BOOTS_AT_ONCE = 2

FILL = b"t = {} for i = 1, 1e8 do t[i] = {} end"
NO_MEMORY = b"not enough memory\r\n"
KEYBOARD_CTRL_C = [["ctrl", "c"]]
# The system's own lines (a frame drawn without the globals) may come at
# any point of what the serial line and the screen show, even inside the
# echo of a command.
SYSTEM_LINE = r'\[string "\w+"\]:\d+: [^\r\n]*\r?\n'
SERIAL_SYSTEM_LINE, SCREEN_SYSTEM_LINE = re.compile(SYSTEM_LINE.encode()), re.compile(SYSTEM_LINE)

# Each case: its steps, each what to send (a command line as bytes, or
# key chords) and what the serial line must show after it.
CASES = {
    "a heap filled, emptied and filled again": [
        (FILL, NO_MEMORY),
        (b"t = nil collectgarbage() print('freed')", b"freed\r\n"),
        (FILL, NO_MEMORY),
    ],
    "a heap filled with the collector stopped": [
        (b'collectgarbage("stop") ' + FILL, NO_MEMORY),
    ],
    "the drawing global putpixel cleared": [
        (b"putpixel = nil print('cleared')", b"cleared\r\n"),
    ],
    "the font's table written to": [
        (b'require("font").a = 5 print(\'written\')', b"written\r\n"),
    ],
    "a task looping in a sort comparator, stopped by Ctrl+C": [
        # A statement, whose value is not shown; Ctrl+C comes once the task
        # says it runs, so it finds the task, not the command nor a task
        # that has yet to start.
        (b"local sorter = taskadd(function() print('sorting') "
         b"table.sort({1,2,3}, function() while true do end end) end, 'sorter')",
         b"sorting\r\n"),
        (KEYBOARD_CTRL_C, b"sorter: interrupted\r\n"),
    ],
}


def send(line, target, what):
    if isinstance(what, list):
        send_batches(target, stroke_batches(what))
    else:
        line.send(what + b"\r")


def survive(steps):
    """Boots, takes the steps, then asks for 6*7; gives the screen's lines."""
    with Machine(IMAGE, memory=MEMORY, lifetime=len(steps) * STEP_SECONDS + 300) as machine:
        target = Booted(machine)
        try:
            wait_ready(target)
            line = machine.serial
            for what, answer in steps:
                start = len(line.received)
                send(line, target, what)
                line.wait_for(answer, start, STEP_SECONDS)
            start = len(line.received)
            line.send(b"print(6*7)\r")
            line.wait(lambda received: b"print(6*7)\r\n42\r\n" in SERIAL_SYSTEM_LINE.sub(
                b"", received[start:]), STEP_SECONDS, "print(6*7) answered")
            return wait_until(lambda: (lambda lines: "42" in lines and lines)(
                read_screen(machine.screenshot()).lines), STEP_SECONDS, "42 on the screen")
        finally:
            target.close()


@unittest.skipIf(image_missing(), image_missing())
class Survival(unittest.TestCase):
    def test_the_console_answers_after_each_case(self):
        with ThreadPoolExecutor(BOOTS_AT_ONCE) as pool:
            outcomes = {name: pool.submit(survive, steps) for name, steps in CASES.items()}
            for name, outcome in outcomes.items():
                with self.subTest(name):
                    lines = outcome.result()
                    shown = SCREEN_SYSTEM_LINE.sub("", "\n".join(lines) + "\n")
                    self.assertIn("print(6*7)\n42\n", shown, lines)


if __name__ == "__main__":
    unittest.main()
