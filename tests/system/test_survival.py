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
from harness.keys import qcodes_for_char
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

# A command that says on the serial line that it runs, so that what
# follows it finds it running, then loops for good.
SPIN = b"print('spinning') while true do end"
SPINNING = b"spinning\r\n"
SPIN_STOPPED = b'[string "print(\'spinning\') while true do end..."]:1: interrupted\r\n'

# Keys typed ahead while a command runs: a command of exactly the 1024 keys
# the type-ahead keeps, Enter included, and keys beyond it, which are
# dropped, as the keyboard's Ctrl+C is: the kernel notes it as it comes.
TYPE_AHEAD_KEYS = 1024
TYPED_AHEAD = "print(" + "1+" * ((TYPE_AHEAD_KEYS - len("print(11)\n")) // 2) + "11)\n"
TYPED_AHEAD_SUM = b"%d\r\n" % ((TYPE_AHEAD_KEYS - len("print(11)\n")) // 2 + 11)
BEYOND_TYPE_AHEAD = "x" * 16

# Serial bytes that wait while a command runs, more than the command line
# (16 KB) and the kernel's ring (4 KB) keep, then 0x03. Those beyond are
# dropped; spaces, so that the next command stays what it is wherever the
# kept ones end.
WAITING_INPUT = b" " * 32768

# Each case: its steps, each what to send (a command line as bytes, or
# key chords, none to only wait) and what the serial line must show after
# it.
CASES = {
    "1,024 keys typed ahead, then Ctrl+C from the keyboard": [
        (SPIN, SPINNING),
        ([qcodes_for_char(char) for char in TYPED_AHEAD + BEYOND_TYPE_AHEAD] + KEYBOARD_CTRL_C,
         SPIN_STOPPED),
        ([], TYPED_AHEAD_SUM),
    ],
    "a serial 0x03 behind 16 KB of waiting input": [
        (SPIN, SPINNING),
        (WAITING_INPUT + b"\x03", SPIN_STOPPED),
    ],
    "a busy timeout against a lock another connection holds, then Ctrl+C": [
        (b"holder = require('lsqlite3').open('/busy.db') "
         b"holder:exec('CREATE TABLE t(x); BEGIN EXCLUSIVE') print('held')", b"held\r\n"),
        (b"waiter = require('lsqlite3').open('/busy.db') waiter:busy_timeout(2^31-1) "
         b"print('waiting') print(waiter:exec('SELECT x FROM t'))", b"waiting\r\n"),
        # The command ends: with SQLITE_BUSY's code, or stopped where it
        # runs on.
        (KEYBOARD_CTRL_C, b"\r\n> "),
    ],
    "an xpcall whose body and handler loop, then Ctrl+C": [
        (b"print('spinning') while true do "
         b"xpcall(function() while true do end end, function() while true do end end) end", SPINNING),
        (KEYBOARD_CTRL_C, b"interrupted\r\n"),
    ],
    "a task looping where it could yield, then Ctrl+C": [
        (b"local looper = taskadd(function() print('looping') while true do end end, 'looper')",
         b"looping\r\n"),
        (KEYBOARD_CTRL_C, b"looper: interrupted\r\n"),
    ],
    "a transaction left open on db by a command that failed": [
        (b"db:exec('BEGIN') db:exec(\"INSERT INTO test (data) VALUES ('abandoned')\") error('failed', 0)",
         b"db: the transaction the program left open was rolled back\r\n"),
        (b"for n in db:urows(\"SELECT count(*) FROM test WHERE data = 'abandoned'\") do print('kept', n) end",
         b"kept\t0\r\n"),
    ],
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
    """Key chords go in batches, each once the one before is taken, but for
    the last: what takes keys may wait inside C until a Ctrl+C in it ends
    the wait."""
    if isinstance(what, list):
        batches = stroke_batches(what) if what else []
        send_batches(target, batches[:-1])
        if batches:
            target.send_events(batches[-1])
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
                    # Spaces a case left on the command line can wrap the
                    # echo across lines, so blanks and line ends drop out.
                    self.assertIn("print(6*7)42", "".join(shown.split()), lines)


if __name__ == "__main__":
    unittest.main()
