"""Runs Lua source on the real kernel as `lua FILE` runs a file, and takes
back exactly what it wrote to standard output (tools/quillbase-run is the
command; tests use it too).

    with Machine() as m:
        target = Booted(m)
        wait_ready(target)
        stdout, status, message = run_lua(target, source, "prog.lua")

The source goes over the serial line in raw mode (harness/serial.py), as
one chunk named "@" .. name. The program's arguments reach it as Lua's
interpreter gives them, in `arg` and, when there are any, in `...`: a first
line without a line break sets them, so line numbers stay those of the file.
"""

import os
import shutil
import tempfile
import zlib

from .elf import Elf
from .machine import wait_until
from .qmp import Qmp
from .screen import Screenshot
from .serial import ProgramTimeout, SerialLine, run_program

UTF8_BOM = b"\xef\xbb\xbf"


class Attached:
    """A system someone else started: its QMP socket and its serial line's
    socket."""

    def __init__(self, qmp_path, serial_path, elf_path):
        self.qmp = Qmp(qmp_path, timeout=10)
        self.serial = SerialLine(serial_path, timeout=10)
        self.elf = Elf(elf_path)
        self._dir = tempfile.mkdtemp(prefix="quillbase-run-")

    def keyboard_state(self):
        """(tick_count, scancode_count), read in one QMP memory dump."""
        ticks = self.elf.symbol("tick_count").address
        count = self.elf.symbol("scancode_count").address
        start, end = min(ticks, count), max(ticks + 8, count + 4)
        memory = self.read_physical(start, end - start)
        return (int.from_bytes(memory[ticks - start:ticks - start + 8], "little"),
                int.from_bytes(memory[count - start:count - start + 4], "little"))

    def read_physical(self, address, length):
        path = os.path.join(self._dir, "memory")
        self.qmp.command("pmemsave", val=address, size=length, filename=path)
        with open(path, "rb") as f:
            return f.read()

    def send_events(self, events):
        self.qmp.command("input-send-event", events=events)

    def screenshot(self):
        path = os.path.join(self._dir, "screen.ppm")
        self.qmp.command("screendump", filename=path)
        return Screenshot.load(path)

    def close(self):
        self.qmp.close()
        self.serial.close()
        shutil.rmtree(self._dir, ignore_errors=True)


class Booted(Attached):
    """A system booted for this run, headless: the machine itself reads,
    types and takes the screen."""

    def __init__(self, machine):
        self.machine = machine
        self.serial = machine.serial
        self.elf = machine.elf
        self.read_physical = machine.read_physical
        self.send_events = machine.send_events
        self.screenshot = machine.screenshot

    def close(self):
        self.machine.close()


def write_png(shot, path):
    """The screenshot as an 8-bit RGB PNG."""
    def chunk(kind, data):
        body = kind + data
        return len(data).to_bytes(4, "big") + body + zlib.crc32(body).to_bytes(4, "big")
    rows = b"".join(b"\0" + shot.rgb[y * shot.width * 3:(y + 1) * shot.width * 3]
                    for y in range(shot.height))
    header = shot.width.to_bytes(4, "big") + shot.height.to_bytes(4, "big") + bytes([8, 2, 0, 0, 0])
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def wait_ready(target):
    """The display task has drawn a frame (the white border), so the
    scheduler runs and the keyboard task takes keys."""
    wait_until(lambda: target.screenshot().pixel(0, 0) == (255, 255, 255), 60,
               "the first frame")


def file_source(data):
    """What the stand-alone interpreter compiles of a file's bytes: without a
    UTF-8 byte-order mark, and with a first line that starts with # (a
    "#!" line) emptied, its newline kept so that line numbers stay."""
    if data.startswith(UTF8_BOM):
        data = data[len(UTF8_BOM):]
    if data.startswith(b"#"):
        end = data.find(b"\n")
        data = b"\n" + data[end + 1:] if end >= 0 else b""
    return data


def lua_string(text):
    """A double-quoted Lua literal of `text`."""
    return '"' + "".join(chr(b) if 32 <= b < 127 and chr(b) not in '"\\' else "\\%03d" % b
                         for b in text.encode("utf-8", "surrogateescape")) + '"'


def with_arguments(data, name, args):
    """The file's bytes behind a first line that sets `arg` (and, with
    arguments, hands them to the chunk's `...` through a function around
    it), so that nothing moves to another line."""
    table = "{[0] = %s%s}" % (lua_string(name), "".join(", " + lua_string(a) for a in args))
    if not args:
        return b"arg = %s; " % table.encode() + data
    return (b"arg = %s; return (function(...) " % table.encode() + data +
            b"\nend)(table.unpack(arg))")


def run_lua(target, source, name, timeout=300, args=(), watch=None):
    """Sends `source` over the serial line and runs it as the file `name`
    with the arguments `args`. Returns (standard output as bytes, status,
    message): status 0 when it ran, 1 when it failed to compile or raised an
    error (the message says which), or the status the program gave os.exit.
    ProgramTimeout, carrying the output so far, when it runs past `timeout`
    seconds. While the program runs, `watch` (if given) is called again and
    again with its output so far."""
    data = file_source(source.encode("utf-8", "surrogateescape"))
    return run_program(target.serial, name, with_arguments(data, name, args), timeout, watch)
