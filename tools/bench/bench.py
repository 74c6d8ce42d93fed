#!/usr/bin/env python3
"""bench.py BUILD_DIR: the figures of `make bench`, printed as one table.

Work is counted in instructions, which are exact and repeatable on a noisy,
emulated machine:
- guest: QEMU under TCG with -icount shift=0,sleep=off, where virtual time
  advances one nanosecond per instruction (a timer tick is then about one
  million instructions). The bench image marks each region by writing to
  the bench port; a breakpoint on port_outb stops the machine there and
  QMP's query-replay reads the instruction count;
- host: bench_host (the kernel's main, Lua, SQLite and the binding built for
  this machine with the image's flags) under callgrind, whose collection the
  same writes switch on and off.
The system figures come from the shipped image: fib(25) typed as a command
with the display running, in ticks under icount; fib(27) run as a program on
an empty and on a full console and inside a coroutine of its own, in ticks
under icount, as a ratio to the host build's count of the same function;
the instructions a tick of the system with no command running, on an empty
and on a full console, under icount; and under plain TCG, in
wall-clock time with the guest never stopped, frames per second and the
time from a key's press to the first frame that shows it, both seen through
a watch on the display task that writes a byte to the debug console at
every frame and another when the console's current line changes length,
and the wall-clock time that programs of 100 KB and 231 KB take over the
serial line in raw mode under plain TCG, until the system has them and
until they have run. The disk's figures come from disk.py, which says how.
"""

import glob
import os
import random
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from harness import HarnessError, Machine, keys, wait_until  # noqa: E402
from harness.lua_runner import Booted, run_lua, wait_ready  # noqa: E402
from harness.serial import run_program  # noqa: E402

import disk  # noqa: E402
from icount import ICOUNT, INSTRUCTIONS_PER_TICK  # noqa: E402

BENCH_PORT = 0x80
REGION_BEGIN, REGION_END, DONE = 1, 2, 3
PUTPIXEL_CALLS = 100000
FPS_SECONDS = 20
FILL_SECONDS = 2

# Typed commands for the shipped system. key_pressed takes Ctrl+L as the
# keyboard would; the fill is the bench chunk's full console, as the console
# module lays it out, a given number of characters short of the scroll that
# one more character would bring.
WIPE = "key_pressed(0x1D) key_pressed(0x26) key_pressed(0x9D)\n"
FILL_TEXT = """
local text = "the quick brown fox jumps over the lazy dog 0123456789 "
local console = require("console")
local count = console.ROWS * math.ceil(console.WRAP_X) - %d
io.write(text:rep(math.ceil(count / #text)):sub(1, count))
io.flush()
"""
FILL = WIPE + FILL_TEXT % 1
# The runner ends a command's output with a newline, which would close the
# last line of a full console and scroll it: a task wipes and fills it a
# little later, two characters short, so that a key typed on it and rubbed
# out again never scrolls it.
FILL_LATER = """
taskadd(function()
  local start = get_timer_ticks()
  while get_timer_ticks() < start + 100 do coroutine.yield() end
""" + WIPE + FILL_TEXT % 2 + """
end, "fill")
"""
# The count goes on a line of its own, after the measurement.
FIB = "local start = get_timer_ticks() fib(25) print() io.write(get_timer_ticks() - start)\n"
# fib(27) as a program, the same function as the bench chunk's, so that the
# host build's count of it is the measure: at the program's top level, or
# inside a coroutine of its own.
FIB27 = """local function fib(n)
  if n < 2 then
    return n
  end
  return fib(n - 1) + fib(n - 2)
end
local start = get_timer_ticks() %s print() io.write(get_timer_ticks() - start)
"""
FIB27_PROGRAMS = (
    ("empty console", WIPE + FIB27 % "fib(27)"),
    ("full console", FILL + FIB27 % "fib(27)"),
    ("inside a coroutine", WIPE + FIB27 % "coroutine.wrap(function() fib(27) end)()"),
)
# The display task keeps the swap_buffers and draw_terminal that it found at
# boot, so the watch goes in where it and its frame hold them: a FRAME_MARK on the debug
# console at every swap, and a CHANGE_MARK at the first swap that shows the
# console's current line at a new length.
FRAME_MARK, CHANGE_MARK = ".", "+"
WATCH_DISPLAY = """
local function upvalue(fn, wanted)
  for i = 1, math.huge do
    local name, value = debug.getupvalue(fn, i)
    if name == nil or name == wanted then return i, value end
  end
end
local display
for _, task in ipairs(require("tasks").list()) do
  if task.name == "display" then display = task.func end
end
local swap_at, swap = upvalue(display, "swap_buffers")
local _, draw_frame = upvalue(display, "draw_frame")
local terminal_at, draw_terminal = upvalue(draw_frame, "draw_terminal")
local console_view = require("console").view
local drawn, shown
debug.setupvalue(draw_frame, terminal_at, function(env, kept)
  local lines = console_view()
  drawn = #lines[#lines]
  draw_terminal(env, kept)
end)
debug.setupvalue(display, swap_at, function()
  swap()
  outb(0xE9, %d)
  if drawn ~= shown then
    shown = drawn
    outb(0xE9, %d)
  end
end)
""" % (ord(FRAME_MARK), ord(CHANGE_MARK))
# Keys typed for the latency: each one lengthens the current line by one
# character, and a backspace after it shortens it again.
LATENCY_KEYS = 20
KEY_SECONDS = 10
SETTLE_SECONDS = 1


def region_names(text):
    if "error " in text:
        raise HarnessError("the bench chunk failed: " + text[text.index("error "):].strip())
    # The command line's prompt may stand before a region's line.
    return re.findall(r"^(?:> )?region (\S+)$", text, re.MULTILINE)


def guest_regions(build):
    counts, begin = [], None
    with Machine("bench", qemu_args=ICOUNT, paused=True, lifetime=900, timeout=30) as m:
        m.breakpoint("port_outb")
        m.cont()
        while True:
            if m.wait_stop(600) is None:
                raise HarnessError("the bench image stopped writing to its ports")
            registers = m.registers()
            port, value = registers["rdi"] & 0xFFFF, registers["rsi"] & 0xFF
            if port == BENCH_PORT:
                icount = m.qmp.command("query-replay")["icount"]
                if value == REGION_BEGIN:
                    begin = icount
                elif value == REGION_END:
                    counts.append(icount - begin)
                elif value == DONE:
                    break
            m.cont()
        names = region_names(m.debugcon_text())
    return dict(zip(names, counts))


def host_regions(build):
    program = os.path.join(build, "bench", "bench_host")
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        run = subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                              "--callgrind-out-file=" + out, program],
                             capture_output=True, text=True, check=True)
        dumps = sorted(glob.glob(out + ".*"), key=lambda p: int(p.rsplit(".", 1)[1]))
        counts = []
        for path in dumps:
            with open(path) as f:
                counts.append(int(re.search(r"^totals: (\d+)", f.read(), re.MULTILINE).group(1)))
    return dict(zip(region_names(run.stdout), counts))


ATTEMPTS = 3


def retried(measurement):
    """Runs a measurement of the running system again, on a fresh boot, when
    it fails: a key lost on the way garbles or stalls a typed program."""
    for attempt in range(1, ATTEMPTS + 1):
        try:
            return measurement()
        except HarnessError as failure:
            if attempt == ATTEMPTS:
                raise
            print("  (%s; once more)" % failure, file=sys.stderr)


def fib_ticks(program):
    with Machine("quillbase", qemu_args=ICOUNT, lifetime=600, timeout=30) as m:
        target = Booted(m)
        wait_ready(target)
        # One program: typing another command would scroll a full console.
        stdout, status, message = run_lua(target, program, "fib.lua", timeout=180)
        if status != 0:
            raise HarnessError("fib failed: " + message)
        return int(stdout.decode().split()[-1])


# The idle system is counted over this many ticks, from this many after the
# console is set up (a full one is filled by a task, FILL_LATER's).
IDLE_TICKS = 2000
IDLE_SETTLE_TICKS = 300


def idle_per_tick(setup):
    """Guest instructions per tick while no command runs, on the console
    that setup leaves: the display, the squares, the keyboard task, the
    scheduler's passes and the interrupts."""
    with Machine("quillbase", qemu_args=ICOUNT, lifetime=600, timeout=30) as m:
        target = Booted(m)
        wait_ready(target)
        if run_lua(target, setup, "idle.lua", timeout=180)[1] != 0:
            raise HarnessError("the idle console failed to set up")
        ticks = m.symbol("tick_count").address

        def sample():
            m.pause()
            return m.qmp.command("query-replay")["icount"], m.read_u64(ticks)

        set_up = sample()[1]
        start = None
        while True:
            m.cont()
            time.sleep(0.2)
            now = sample()
            if start is None and now[1] >= set_up + IDLE_SETTLE_TICKS:
                start = now
            elif start is not None and now[1] >= start[1] + IDLE_TICKS:
                m.cont()
                return (now[0] - start[0]) / (now[1] - start[1])


def marks(m, mark):
    return m.debugcon_text().count(mark)


def key_latency(m, qcode):
    """Seconds from the key's press to the swap that first shows it."""
    before = marks(m, CHANGE_MARK)
    start = time.monotonic()
    m.qmp.command("input-send-event", events=[keys.qcode_event(qcode, True),
                                               keys.qcode_event(qcode, False)])
    wait_until(lambda: marks(m, CHANGE_MARK) > before, KEY_SECONDS,
               "the key to show", interval=0.001)
    return time.monotonic() - start


def running_display(setup):
    """Frames per second on the console that setup leaves, then the
    latency of keys typed on it, all in wall time under plain TCG with the
    guest never stopped: (frames per second, latencies in seconds)."""
    with Machine("quillbase", lifetime=900, timeout=30) as m:
        target = Booted(m)
        wait_ready(target)
        status = run_lua(target, WATCH_DISPLAY + setup, "watch_display.lua", timeout=180)[1]
        if status != 0:
            raise HarnessError("the display watch failed to start")
        time.sleep(FILL_SECONDS)
        wait_until(lambda: settled(m), 60, "the console to settle")
        before = marks(m, FRAME_MARK)
        start = time.monotonic()
        time.sleep(FPS_SECONDS)
        fps = (marks(m, FRAME_MARK) - before) / (time.monotonic() - start)
        latencies = []
        for _ in range(LATENCY_KEYS):
            for qcode in ("x", "backspace"):
                # A random phase against the frames and the keyboard task's period.
                time.sleep(random.uniform(0.05, 0.25))
                latencies.append(key_latency(m, qcode))
        return fps, latencies


def settled(m):
    """True once a second has passed without the console's line changing."""
    before = marks(m, CHANGE_MARK)
    time.sleep(SETTLE_SECONDS)
    return marks(m, CHANGE_MARK) == before


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


# (label, bytes, target seconds until the system has the program)
SERIAL_PROGRAMS = (("100 KB", 100 * 1024, 15), ("231 KB", 231 * 1024, 40))
# One piece of a sample program: a function made and called once, so that
# the whole compiles as one chunk (fields, not locals: a chunk holds at most
# 200 locals) and runs in a moment.
SAMPLE_PIECE = """f[%d] = function(s)
  local t = {}
  for i = 1, #s do t[#t + 1] = s:sub(i, i) ~= " " and s:sub(i, i):upper() or "_" end
  return table.concat(t) .. ("%%d"):format(#t)
end
checked = checked + #f[%d]("serial line, piece %d")
"""


def sample_program(size):
    """A program of at least `size` bytes that prints how many pieces ran."""
    pieces, length, n = ["f, checked = {}, 0\n"], 0, 0
    while length < size:
        n += 1
        pieces.append(SAMPLE_PIECE % (n, n, n))
        length += len(pieces[-1])
    pieces.append("print(#f)\n")
    return "".join(pieces).encode(), n


def serial_seconds(size):
    """(seconds until the system has the program, seconds until it ran)."""
    source, pieces = sample_program(size)
    with Machine("quillbase", lifetime=600, timeout=30) as m:
        target = Booted(m)
        wait_ready(target)
        times = [time.monotonic()]
        stdout, status, message = run_program(m.serial, "sample.lua", source, timeout=300,
                                              accepted=lambda: times.append(time.monotonic()))
        times.append(time.monotonic())
        if (stdout, status) != (b"%d\n" % pieces, 0):
            raise HarnessError("the sample program failed: %r %s" % (stdout[-200:], message))
        return times[1] - times[0], times[2] - times[0]


def row(label, guest, host=None, target=""):
    ratio = "%.3fx" % (guest / host) if host else ""
    host_text = "%.0f" % host if host is not None else ""
    print("%-44s %14.0f %14s %8s  %s" % (label, guest, host_text, ratio, target))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    os.environ["QB_BUILD"] = build
    print("counting on the host (callgrind) ...", file=sys.stderr)
    host = host_regions(build)
    print("counting on the guest (QEMU, icount) ...", file=sys.stderr)
    guest = guest_regions(build)
    consoles = {"empty": WIPE, "full": FILL}
    print("fib(25) typed on the running system (icount) ...", file=sys.stderr)
    fib = {name: retried(lambda: fib_ticks(setup + FIB)) for name, setup in consoles.items()}
    print("fib(27) as a program on the running system (icount) ...", file=sys.stderr)
    fib27 = {name: retried(lambda: fib_ticks(program)) for name, program in FIB27_PROGRAMS}
    print("the idle system's instructions per tick (icount) ...", file=sys.stderr)
    idle = {name: retried(lambda: idle_per_tick(setup))
            for name, setup in (("empty", WIPE), ("full", FILL_LATER))}
    print("frames per second and key latency under plain TCG ...", file=sys.stderr)
    display = {name: retried(lambda: running_display(setup))
               for name, setup in (("empty", WIPE), ("full", FILL_LATER))}
    print("programs over the serial line under plain TCG ...", file=sys.stderr)
    serial = {label: serial_seconds(size) for label, size, _ in SERIAL_PROGRAMS}
    print("the disk's databases and start under icount ...", file=sys.stderr)
    disk_figures = disk.measure()

    def per_call(regions):
        return (regions["putpixel_calls"] - regions["putpixel_arguments"]) / PUTPIXEL_CALLS

    print()
    print("%-44s %14s %14s %8s  %s" % ("instructions", "guest", "host", "ratio", "target"))
    row("fib(27), plain recursion", guest["fib27"], host["fib27"], "<= 1.05x")
    row("one putpixel call from Lua, call included", per_call(guest), per_call(host),
        "<= 1.05x, guest <= 250")
    row("10,000 SQLite inserts, one transaction", guest["sqlite_inserts"],
        host["sqlite_inserts"], "<= 1.05x")
    row("  the same, each INSERT as SQL text", guest["sqlite_exec_inserts"],
        host["sqlite_exec_inserts"])
    row("frame, full console (50 x 114), to swap", guest["frame_full"], host["frame_full"],
        "<= 1.05x, guest <= 20 M")
    row("  the next, only squares and readout changed", guest["frame_full_unchanged"],
        host["frame_full_unchanged"])
    row("    its swap_buffers", guest["swap_full_unchanged"], host["swap_full_unchanged"])
    row("    the two together", guest["frame_full_unchanged"] + guest["swap_full_unchanged"],
        host["frame_full_unchanged"] + host["swap_full_unchanged"], "guest <= 1.5 M")
    row("  the next, its last line changed", guest["frame_full_last_line"],
        host["frame_full_last_line"])
    row("  the next, scrolled up a line", guest["frame_full_scrolled"],
        host["frame_full_scrolled"])
    row("frame, empty console, to swap", guest["frame_empty"], host["frame_empty"])
    row("  its swap_buffers", guest["swap_empty"], host["swap_empty"])
    print()
    print("running system (shipped image, 1024x768)")
    for console in ("empty", "full"):
        print("  fib(25) typed, %-5s console: %6d ticks (about %.0f M instructions)"
              % (console, fib[console], fib[console] * INSTRUCTIONS_PER_TICK / 1e6))
    print("  fib(25) on a full console takes %.2fx its time on an empty one (target <= 2x)"
          % (fib["full"] / fib["empty"]))
    targets = {"empty console": "<= 1.05x", "full console": "<= 1.10x",
               "inside a coroutine": "<= 1.05x"}
    for name, _ in FIB27_PROGRAMS:
        row("  fib(27) program, %s (ticks)" % name, fib27[name] * INSTRUCTIONS_PER_TICK,
            host["fib27"], targets[name])
    for console in ("empty", "full"):
        print("  idle, %-5s console: %9.0f instructions a tick (%.1f %% of the processor)"
              % (console, idle[console], 100 * idle[console] / INSTRUCTIONS_PER_TICK))
    for console in ("empty", "full"):
        fps, latencies = display[console]
        print("  plain TCG, %-5s console: %6.1f frames per second, key to glyph %4.0f ms median,"
              " %4.0f ms p90 (%d keys, wall clock)"
              % (console, fps, 1000 * percentile(latencies, 0.5), 1000 * percentile(latencies, 0.9),
                 len(latencies)))
    print("  targets on a full console: >= 25 frames per second, key to glyph p90 <= 60 ms")
    for label, _, target in SERIAL_PROGRAMS:
        sent, ran = serial[label]
        print("  plain TCG, %s program over the serial line: sent in %5.1f s (target < %d s),"
              " ran by %5.1f s" % (label, sent, target, ran))
    print()
    disk.report(*disk_figures)
    print()
    print("putpixel: a loop of calls minus a loop that moves the same arguments.")
    print("SQLite: one prepared INSERT, bound and stepped per row.")
    print("Frames: the userland runs in the bench chunk until its scheduler first reads")
    print("the clock; then each demo task is resumed to draw its square twice and the")
    print("display task to its swap_buffers, slice by slice under their count hooks.")
    print("A full console's first frame draws its text and keeps each line's image.")
    print("The back buffer keeps the frame on the screen: a frame of the system's own drawing")
    print("stores only in the boxes it names as changed, and another task's stores land")
    print("anywhere; a swap copies the blocks that changed since the last.")


if __name__ == "__main__":
    main()
