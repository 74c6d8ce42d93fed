"""Soak and fault tests on the real image (1024x768): commands sent over the
serial line, keys typed at the keyboard, all read back from the screen.

SoakSession types a seeded random stream of commands for QB_SOAK_SECONDS
(75 by default; 3600 for the long soak): expressions, typing with
backspaces, failing and unfinished commands, print floods that scroll the
console, tasks that run to their end or fail, SQL inserts and selects. Each
command's output must appear within RESPONSE_SECONDS; every few commands the
squares must still change colour and the readout be drawn; the Lua heap,
live and with its garbage, must stay under fixed bounds. QB_SOAK_SEED
replays a stream (the seed is printed).

    cd tests/system && QB_BUILD=../../build QB_SOAK_SECONDS=3600 \
        python3 -m unittest -v test_soak_system.SoakSession

Faults boots a small machine and floods the keyboard while a command keeps
the keyboard task busy, then runs commands that exhaust memory.
"""

import os
import random
import re
import subprocess
import sys
import time
import unittest

from harness import Machine, build_dir, source_dir, wait_until
from harness import booted_case, keys
from harness.console import load_font, read_screen, wait_for_lines
from harness.headers import X86
from harness.lua_runner import Booted
from harness.squares import wait_for_square_changes
from harness.typist import type_keys
from promises import rows_at, wrap_at

IMAGE = "quillbase"
SOAK_SECONDS = float(os.environ.get("QB_SOAK_SECONDS", "75"))
SEED = int(os.environ.get("QB_SOAK_SEED", "20240611"))
BOOT_SECONDS = 90
RESPONSE_SECONDS = 30
LIVENESS_EVERY_SECONDS = 15
EXHAUST_SECONDS = 180
# A smaller machine runs out of memory sooner.
FAULT_MEMORY = "64M"

POLL_SECONDS = 0.1
# Commands go over the serial line, where CR is Enter and 0x0C Ctrl+L.
SERIAL_BYTES = {"\n": b"\r"}
WIPE = b"\x0c"

# Lua's chunk names keep this much of a command's first line.
CHUNK_ID_CHARS = 45
# What the keyboard types: no capitals, and shift changes only some keys.
TYPEABLE = set("abcdefghijklmnopqrstuvwxyz0123456789 -=[];',./\\*()_+{}:\"<>\n\t\b")
# Characters that random typing uses: no quote, brace, parenthesis or
# equals sign, so whatever compiles can neither call nor assign.
GARBAGE = "abcdefghijklmnopqrstuvwxyz0123456789 .,;:+-*/<>[]"
# The command line's prompts, and the address in tostring's text of a table
# or a function.
PROMPT, CONTINUATION = "> ", ">> "
ADDRESS = re.compile(r"0x[0-9a-f]+")
BACKSPACE = "\b"

# Heap bounds, in kilobytes. A task stays in the scheduler's list after it
# ends, with its coroutine and its compiled command, so live memory may
# grow by that much per task added; the rest must come back to the
# baseline. Lua collects once garbage has doubled the live heap.
LIVE_SLACK_KB = 256
TASK_KB = 8
GARBAGE_FACTOR = 3

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "soak_command.lua")
USERLAND = os.path.join(source_dir(), "userland", "quillbase.lua")


def image_missing():
    """Why the soak cannot run (the image or the host Lua not built), or None."""
    lua_missing = None if os.path.exists(host_lua()) else f"{host_lua()} is not built"
    return booted_case.image_missing(IMAGE) or lua_missing


def host_lua():
    return os.path.join(build_dir(), "qb_lua")


# The fixture's status for a line whose chunk is not complete.
INCOMPLETE = 2


def host_answer(command):
    """What the command line prints for `command`, found by running it on
    the host build of Lua the same way, and whether the command line then
    waits for more of the chunk."""
    result = subprocess.run([host_lua(), FIXTURE, command, USERLAND], capture_output=True, text=True,
                            timeout=60)
    if result.returncode not in (0, INCOMPLETE):
        raise AssertionError(f"the fixture failed on {command!r}: {result.stderr}")
    return result.stdout, result.returncode == INCOMPLETE


def host_output(command):
    """What the command line prints for a complete `command`."""
    output, incomplete = host_answer(command)
    assert not incomplete, f"{command!r} is no complete chunk"
    return output


def chunk_id(command):
    """How Lua names a typed command in its messages."""
    return '[string "%s..."]' % command[:CHUNK_ID_CHARS]


def key_events(text):
    events = []
    for char in text:
        if char not in TYPEABLE:
            raise ValueError(f"the keyboard cannot type {char!r}")
        qcodes = keys.qcodes_for_char(char)
        events += [keys.qcode_event(q, True) for q in qcodes]
        events += [keys.qcode_event(q, False) for q in reversed(qcodes)]
    return events


class Console:
    """The serial line, the keyboard and the screen of a booted machine,
    with a model of what the console shows."""

    def __init__(self, machine):
        self.machine = machine
        self.keyboard = Booted(machine)
        self.glyphs = {g.char for g in load_font()}
        self.width = self.height = None
        self.slowest = 0.0

    def screen(self):
        return read_screen(self.machine.screenshot())

    def wait_for_first_frame(self):
        shot = wait_until(lambda: (lambda s: s.pixel(0, 0) == (255, 255, 255) and s)(
            self.machine.screenshot()), BOOT_SECONDS, "the first frame")
        self.width, self.height = shot.width, shot.height

    def type(self, text):
        """Sends `text` over the serial line, as a terminal types it."""
        self.machine.serial.send(b"".join(SERIAL_BYTES.get(c, c.encode()) for c in text))

    def press(self, text):
        """Types `text` on the keyboard, at the pace its queue takes."""
        type_keys(self.keyboard, text)

    def clear(self):
        self.machine.serial.send(WIPE)
        self.wait_for([PROMPT])

    def shown(self, text):
        """The lines the console shows after `text` was written to a
        cleared console: it closes a line at a newline or at WRAP_X
        characters, and its screen shows the last rows of them."""
        wrap, rows = wrap_at(self.width), rows_at(self.height)
        lines = [[]]
        for char in text:
            lines[-1].append(char)
            if char == "\n" or len(lines[-1]) >= wrap:
                lines.append([])
        lines = lines[-rows:]
        drawn = ["".join(c if c in self.glyphs else " " for c in line if c != "\n")
                 for line in lines]
        return [line.rstrip() for line in drawn[:-1]] + drawn[-1:]

    def wait_for(self, expected, timeout=RESPONSE_SECONDS):
        """Waits until the console shows `expected`: lines of text, or
        patterns that a line must match. Returns the lines."""
        return wait_for_lines(self.machine.screenshot, expected, timeout, POLL_SECONDS).lines

    def wait_for_shown(self, text):
        """Waits until the console shows `text` as written to a cleared
        console; the addresses in what tostring makes of a table or a
        function are the system's own."""
        return self.wait_for([re.compile(ADDRESS.sub("0x[0-9a-f]+", re.escape(line)))
                              if ADDRESS.search(line) else line for line in self.shown(text)])

    def run(self, command, output=None, pattern=None):
        """Clears the console, types the command and Enter, and waits for
        its output: `output` (text as printed), else lines matching the
        `pattern` list. Returns the lines under the command."""
        self.clear()
        self.type(command)
        self.wait_for(self.shown(PROMPT + command))
        start = time.monotonic()
        self.type("\n")
        if output is not None:
            expected = self.shown(PROMPT + command + "\n" + output + PROMPT)
        else:
            expected = [PROMPT + command] + [re.compile(p) for p in pattern] + [PROMPT]
        lines = self.wait_for(expected)
        self.slowest = max(self.slowest, time.monotonic() - start)
        return lines[1:-1]

    def number(self, command):
        return int(self.run(command, pattern=[r"\d+"])[0])

    def live_kb(self):
        return self.number("collectgarbage() print(math.ceil(collectgarbage('count')))")

    def heap_kb(self):
        return self.number("print(math.ceil(collectgarbage('count')))")


class ConsoleCase(unittest.TestCase):
    """One boot of the image shared by the steps of the class."""

    memory = "256M"
    lifetime = 900

    @classmethod
    def setUpClass(cls):
        cls.machine = Machine(IMAGE, memory=cls.memory, lifetime=cls.lifetime).start()
        cls.console = Console(cls.machine)
        cls.console.wait_for_first_frame()

    @classmethod
    def tearDownClass(cls):
        cls.console.keyboard.close()

    def assert_alive(self):
        """Every demo square takes more than one shade, each its own pure
        component, and the display draws the readout; returns the largest
        heap the readout showed meanwhile, in kilobytes. The console is
        cleared first: text drawn over a square's corner would hide it."""
        self.console.clear()
        readouts = []

        def screenshot():
            shot = self.machine.screenshot()
            readouts.append(read_screen(shot).readout)
            return shot
        wait_for_square_changes(screenshot)
        if not any(readouts):
            wait_until(lambda: screenshot() and readouts[-1], RESPONSE_SECONDS, "the memory readout")
        return max(int(re.search(r"\d+", r).group()) for r in readouts if r)

    def assert_task_runs(self, passes):
        """A task added now runs `passes` times and ends; its record gets
        the next task name. Returns that name."""
        name = self.console.run(
            f"soak_c=0 soak_t=taskadd(function() for i=1,{passes} do soak_c=soak_c+1 "
            f"coroutine.yield() end end) print(soak_t.name)", pattern=[r"task_\d+"])[0]
        self.console.run("while not (coroutine.status(soak_t.co)=='dead') do coroutine.yield() end "
                         "print(soak_c)", f"{passes}\n")
        return name


@unittest.skipIf(image_missing(), image_missing())
class SoakSession(ConsoleCase):
    lifetime = SOAK_SECONDS + 900

    def setUp(self):
        self.random = random.Random(SEED)
        self.tasks = 5                  # the built-in ones
        self.rows = ["hello world", "hello lua", "hello sqlite3"]
        self.counts = {}

    # --- the commands; each types one or two and checks what they print ---

    def expression(self):
        a, b, c = (self.random.randint(0, 99999) for _ in range(3))
        command = self.random.choice([
            f"print({a} + {b} * {c})", f"print({a} - {b}, {a} / ({b} + 1))",
            f"print(('ab'):rep({a % 40 + 1}))", f"print(fib({a % 19}))",
            f"print(table.concat({{{a}, {b}, {c}}}, ','))", f"print(math.max({a}, {b}, {c}))",
            f"print(string.rep('q', {a % 5}, '-'), tostring({b}):reverse())"])
        self.console.run(command, host_output(command))

    def failing_command(self):
        n = self.random.randint(0, 999)
        command = self.random.choice([
            f"error('e{n}')", f"print(nosuch_{n}.x)", f"print({n} + {{}})", f"print({n}))",
            f"local = {n}", f"nosuch_{n}()", f"for i = 1 do print({n}) end",
            f"print(('x'):rep({n}, {{}}))"])
        self.console.run(command, host_output(command))

    def random_typing(self):
        """Keys typed and partly taken back with Backspace (also on the
        empty line, which must not touch the line before), then either
        wiped with Ctrl+L or run."""
        self.console.clear()
        typed, line = "", ""
        for _ in range(self.random.randint(1, 60)):
            if self.random.random() < 0.15:
                typed += BACKSPACE
                line = line[:-1]
            else:
                char = self.random.choice(GARBAGE)
                typed += char
                line += char
        self.console.press(typed)
        self.console.wait_for(self.console.shown(PROMPT + line))
        if self.random.random() < 0.5:
            self.console.clear()
            return
        self.console.press("\n")
        output, incomplete = host_answer(line)
        if not incomplete:
            self.console.wait_for_shown(PROMPT + line + "\n" + output + PROMPT)
            return
        # Ctrl+C gives up the chunk that waits for more.
        self.console.wait_for(self.console.shown(PROMPT + line + "\n" + CONTINUATION))
        self.console.type("\x03")
        self.console.wait_for(self.console.shown(PROMPT + line + "\n" + CONTINUATION + "\n" + PROMPT))

    def print_flood(self):
        count = self.random.randint(30, 240)
        command = self.random.choice([
            f"for i=1,{count} do print('flood', i) end",
            f"for i=1,{count} do io.write(i, ' ') end print()",
            f"print(('fl '):rep({count}))"])
        self.console.run(command, host_output(command))

    def task_that_ends(self):
        name = self.assert_task_runs(self.random.randint(1, 50))
        self.assertEqual(name, f"task_{self.tasks}")
        self.tasks += 1

    def task_that_fails(self):
        # The command waits for the task's end, so that its line comes
        # before the next prompt.
        command = (f"local t = taskadd(function() error('t{self.tasks}') end) "
                   f"while coroutine.status(t.co) ~= 'dead' do coroutine.yield() end")
        self.console.run(command, f"{chunk_id(command)}:1: t{self.tasks}\n")
        self.tasks += 1

    def sql_insert(self):
        data = "row %d %s" % (len(self.rows) + 1, "".join(self.random.choice("abcxyz") for _ in range(5)))
        self.console.run(f"print(db:exec(\"insert into test (data) values ('{data}')\"))", "0\n")
        self.rows.append(data)

    def sql_select(self):
        if self.random.random() < 0.5:
            self.console.run("for r in db:nrows('select count(*) as n from test') do print(r.n) end",
                             f"{len(self.rows)}\n")
        else:
            row = self.random.randint(1, len(self.rows))
            self.console.run(f"for r in db:nrows('select * from test where id = {row}') do "
                             f"print(r.id, r.data) end", f"{row}\t{self.rows[row - 1]}\n")

    def db_test(self):
        self.console.run("db_test()", f"{self.db_line}\n" +
                         "".join(f"{i}\t{data}\n" for i, data in enumerate(self.rows, 1)))

    def heap(self):
        self.heap_peak = max(self.heap_peak, self.console.heap_kb())

    COMMANDS = (
        (expression, 6), (failing_command, 3), (random_typing, 4), (print_flood, 2),
        (task_that_ends, 2), (task_that_fails, 1), (sql_insert, 2), (sql_select, 2),
        (db_test, 1), (heap, 2),
    )

    def check_heap(self, live):
        bound = self.live_baseline + LIVE_SLACK_KB + TASK_KB * (self.tasks - 5)
        self.assertLessEqual(live, bound, "live Lua heap after a full collection, kilobytes")
        self.assertLessEqual(self.heap_peak, GARBAGE_FACTOR * bound, "Lua heap with its garbage")

    def test_soak(self):
        print(f"\nsoak: seed {SEED}, {SOAK_SECONDS:.0f} s", file=sys.stderr)
        self.db_line = self.console.run("print(db)", pattern=[r"sqlite database \(0x[0-9a-f]+\)"])[0]
        self.live_baseline = self.live_low = self.live_high = self.console.live_kb()
        self.heap_peak = self.assert_alive()
        functions, weights = zip(*self.COMMANDS)
        start = last_check = time.monotonic()
        while time.monotonic() - start < SOAK_SECONDS:
            command = self.random.choices(functions, weights)[0]
            try:
                command(self)
            except AssertionError as failure:
                raise AssertionError(f"command {sum(self.counts.values()) + 1} "
                                     f"({command.__name__}) of seed {SEED}: {failure}") from None
            self.counts[command.__name__] = self.counts.get(command.__name__, 0) + 1
            if time.monotonic() - last_check >= LIVENESS_EVERY_SECONDS:
                self.heap_peak = max(self.heap_peak, self.assert_alive())
                live = self.console.live_kb()
                self.live_low, self.live_high = min(self.live_low, live), max(self.live_high, live)
                self.check_heap(live)
                last_check = time.monotonic()
        live = self.console.live_kb()
        self.live_high = max(self.live_high, live)
        self.check_heap(live)
        self.heap_peak = max(self.heap_peak, self.assert_alive())
        elapsed = time.monotonic() - start
        print(f"soak: {elapsed:.0f} s, {sum(self.counts.values())} commands {self.counts}, "
              f"{self.tasks - 5} tasks added, {len(self.rows) - 3} rows inserted; live heap "
              f"{self.live_baseline} KB at start, {self.live_low}-{self.live_high} KB, peak with "
              f"garbage {self.heap_peak} KB; slowest reply {self.console.slowest:.1f} s",
              file=sys.stderr)


@unittest.skipIf(image_missing(), image_missing())
class Faults(ConsoleCase):
    memory = FAULT_MEMORY
    # Keys typed while this command runs wait for its end, which the test
    # brings with Ctrl+C once every key has reached the kernel.
    SPIN = "while true do end"
    STOPPED = '[string "while true do end..."]:1: interrupted'
    FLOOD = "abcdefgh"

    def test_1_key_flood_is_kept_whole(self):
        """The flood's bytes arrive at once, as many as QEMU's keyboard
        holds, while no task drains the kernel's queue: the queue keeps
        them all. They wait for the command's end, which Ctrl+C brings, and
        then show, in order."""
        self.console.clear()
        self.console.type(self.SPIN + "\n")
        self.console.wait_for([PROMPT + self.SPIN, ""])
        flood = key_events(self.FLOOD)
        # One keyboard interrupt per byte: then the controller holds none.
        keyboard_stub = self.machine.address("isr_stubs") + X86.ISR_STUB_SIZE * X86.VECTOR_KEYBOARD
        self.machine.wait_for_hits(keyboard_stub, 2 * len(self.FLOOD), RESPONSE_SECONDS,
                                   during=lambda: self.machine.send_events(flood))
        wait_until(lambda: self.machine.read_u32("scancode_count") == 0, RESPONSE_SECONDS,
                   "the userland to take the kernel's queue")
        self.assertEqual(self.console.screen().lines, [PROMPT + self.SPIN, ""],
                         "the keys taken wait while the command runs")
        self.console.type("\x03")
        self.console.wait_for([PROMPT + self.SPIN, self.STOPPED, PROMPT + self.FLOOD])
        self.assertEqual(self.machine.read_u32("scancode_count"), 0)

    def test_2_exhausted_memory_fails_the_command_only(self):
        self.console.clear()
        live = self.console.live_kb()
        commands = (
            "local t,n={},0 while true do n=n+1 t[n]=('x'):rep(4096)..n end",
            "local t,n={},0 while true do n=n+1 t[n]={n} end",
            "local s=('x'):rep(2147483647)",
        )
        for command in commands:
            with self.subTest(command=command):
                self.console.clear()
                start = time.monotonic()
                self.console.type(command + "\n")
                self.console.wait_for([PROMPT + command, "not enough memory", PROMPT], EXHAUST_SECONDS)
                print(f"\n{command}: not enough memory after {time.monotonic() - start:.0f} s",
                      file=sys.stderr)
                self.console.run("print(fib(15))", "610\n")
                self.assert_task_runs(20)
                self.console.run("print(db:exec(\"insert into test (data) values ('after')\"))", "0\n")
                self.assert_alive()
                after = self.console.live_kb()
                self.assertLessEqual(after, live + LIVE_SLACK_KB + TASK_KB, "live heap, kilobytes")
                live = after


if __name__ == "__main__":
    unittest.main()
