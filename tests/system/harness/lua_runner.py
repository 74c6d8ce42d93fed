"""Runs Lua source on the real kernel through its keyboard, and takes back
exactly what it wrote to standard output (tools/quillbase-run is the
command; soak and tool tests use it too).

    with Machine() as m:
        target = Booted(m)
        wait_ready(target)
        stdout, status, message = run_lua(target, source, "prog.lua")

The keyboard types neither capitals nor a few punctuation marks, so the
source goes in as Lua string pieces typed on the command line
(`_q=_q..'...'`): what the keyboard can type goes in as it is, everything
else as a decimal escape. A small driver, typed the same way, then runs the
program under pcall with the console's write also copying every byte to
port 0xE9, where QEMU's debug console hands them over exactly: the screen
could not show capitals.
"""

import os
import secrets
import shutil
import tempfile
import zlib

from . import keys
from .elf import Elf
from .machine import wait_until
from .qmp import Qmp
from .screen import Screenshot

# Characters the keyboard types and that may stand in a single-quoted Lua
# string as they are. The apostrophe (the quote) and the backslash (the
# escape) are escaped; the backtick toggles the border instead of typing.
TYPEABLE = set("abcdefghijklmnopqrstuvwxyz0123456789 -=[];,./*()_+{}:\"<>")
# Room on one command line: the console closes a line at DISPLAY_WIDTH / 9
# characters (71 at 640 pixels), and Enter compiles only the current line.
LINE_BUDGET = 56
# The keyboard task takes at most 8 bytes every 5 ticks; the kernel drops the
# rest, so keys go in batches of at most this many bytes.
QUEUE_BYTES = 8

DRIVER = r"""
local source, name, nonce, length = _q, _n, _z:match("(%S+) (%d+)")
_q, _n, _z = nil, nil, nil
local console_write = write
local function emit(text)
  for i = 1, #text do outb(0xE9, text:byte(i)) end
end
local last_byte
write = function(fd, data)
  if fd == 1 and #data > 0 then emit(data); last_byte = data:sub(-1) end
  return console_write(fd, data)
end
local status, message = 0, ""
local chunk, err = load(source, "=" .. name)
if #source ~= tonumber(length) then
  status, message = 2, "keys were lost: " .. #source .. " of " .. length .. " bytes arrived"
elseif not chunk then
  status, message = 1, err
else
  local ok, run_err = pcall(chunk)
  if not ok then status, message = 1, tostring(run_err) end
end
io.flush()
write = console_write
-- Output left without a newline would become the start of the next command.
if last_byte and last_byte ~= "\n" then io.write("\n"); io.flush() end
emit("\0" .. nonce .. " " .. status .. "\0" .. message .. "\0")
"""


def lua_pieces(text, budget=LINE_BUDGET):
    """Splits `text` into single-quoted Lua string bodies of at most
    `budget` typed characters each, escaping what cannot be typed: a
    newline as \\n, anything else as a decimal escape, as short as the next
    character allows."""
    data = text.encode("utf-8", "surrogateescape")
    pieces, current = [], ""
    for at, byte in enumerate(data):
        char = chr(byte)
        if char in TYPEABLE:
            token = char
        elif char == "\n":
            token = "\\n"
        else:
            following = data[at + 1:at + 2]
            token = "\\%d" % byte if following and not following.isdigit() else "\\%03d" % byte
        if len(current) + len(token) > budget:
            pieces.append(current)
            current = ""
        current += token
    if current:
        pieces.append(current)
    return pieces


def key_batches(line):
    """The key events that type `line` and Enter, in batches whose bytes fit
    the kernel's scancode queue."""
    return stroke_batches([keys.qcodes_for_char(char) for char in line] + [["ret"]])


def stroke_batches(strokes):
    """Key chords (lists of qcodes held together) as batches of events.

    The kernel's queue is small, so bytes are saved where the meaning stays:
    a key other than a modifier is only pressed, never released (a make
    code without its break is what a held key's repeat sends, and the
    console takes characters on make codes alone), and shift stays down
    across a run of shifted characters."""
    modifiers = ("shift", "ctrl")
    events, shift = [], False
    for qcodes in strokes:
        wants_shift = qcodes[0] == "shift"
        if shift and not wants_shift:
            events.append([keys.qcode_event("shift", False)])
            shift = False
        if wants_shift:
            if not shift:
                events.append([keys.qcode_event("shift", True)])
                shift = True
            qcodes = qcodes[1:]
        held = [q for q in qcodes if q in modifiers]
        events.append([keys.qcode_event(q, True) for q in qcodes] +
                      [keys.qcode_event(q, False) for q in reversed(held)])
    if shift:
        events.append([keys.qcode_event("shift", False)])
    batches, batch = [], []
    for chord in events:
        if len(batch) + len(chord) > QUEUE_BYTES:
            batches.append(batch)
            batch = []
        batch += chord
    batches.append(batch)
    return batches


class Attached:
    """A system someone else started (make run): its QMP socket and the file
    its debug console writes to."""

    def __init__(self, qmp_path, debugcon_path, elf_path):
        self.qmp = Qmp(qmp_path, timeout=10)
        self.debugcon_path = debugcon_path
        self.elf = Elf(elf_path)
        self._dir = tempfile.mkdtemp(prefix="quillbase-run-")

    def keyboard_state(self):
        """(tick_count, scancode_count), read in one QMP memory dump."""
        ticks = self.elf.symbol("tick_count").address
        count = self.elf.symbol("scancode_count").address
        start, end = min(ticks, count), max(ticks + 8, count + 4)
        path = os.path.join(self._dir, "memory")
        self.qmp.command("pmemsave", val=start, size=end - start, filename=path)
        with open(path, "rb") as f:
            memory = f.read()
        return (int.from_bytes(memory[ticks - start:ticks - start + 8], "little"),
                int.from_bytes(memory[count - start:count - start + 4], "little"))

    def send_events(self, events):
        self.qmp.command("input-send-event", events=events)

    def debugcon_bytes(self):
        with open(self.debugcon_path, "rb") as f:
            return f.read()

    def screenshot(self):
        path = os.path.join(self._dir, "screen.ppm")
        self.qmp.command("screendump", filename=path)
        return Screenshot.load(path)

    def close(self):
        self.qmp.close()
        shutil.rmtree(self._dir, ignore_errors=True)


class Booted(Attached):
    """A system booted for this run, headless."""

    def __init__(self, machine):
        self.machine = machine
        self.qmp = machine.qmp
        self.debugcon_path = machine.debugcon_path
        self.elf = machine.elf
        self._dir = tempfile.mkdtemp(prefix="quillbase-run-")

    def close(self):
        self.machine.close()
        shutil.rmtree(self._dir, ignore_errors=True)


def type_line(target, line):
    send_batches(target, key_batches(line))


def type_keys(target, strokes):
    send_batches(target, stroke_batches(strokes))


def send_batches(target, batches):
    """Sends each batch once the keyboard task has taken the one before. The
    bytes of a batch reach the kernel's queue at once, so a tick later an
    empty queue means the keyboard task has drained them."""
    for batch in batches:
        start, _ = target.keyboard_state()
        target.send_events(batch)

        def drained():
            ticks, queued = target.keyboard_state()
            return ticks > start and queued == 0
        wait_until(drained, 30, "the keyboard task to take the keys", interval=0.001)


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


def compact(lua):
    """Lua source without indentation, comments or line breaks: fewer keys."""
    lines = (line.strip() for line in lua.splitlines())
    return " ".join(line for line in lines if line and not line.startswith("--"))


def run_lua(target, source, name, timeout=300):
    """Types `source` and the driver into the system and runs it. Returns
    (standard output as bytes, status, message): status 0 when it ran, 1
    when it failed to compile or raised an error, 2 when keys were lost on
    the way (the message says so)."""
    nonce = "quillbase-run-" + secrets.token_hex(6)
    length = len(source.encode("utf-8", "surrogateescape"))
    lines = ["_q=''"] + ["_q=_q..'%s'" % piece for piece in lua_pieces(source)]
    lines += ["_n='%s'" % lua_pieces(name)[0], "_z='%s %d'" % (nonce, length)]
    lines += ["_d=''"] + ["_d=_d..'%s'" % piece for piece in lua_pieces(compact(DRIVER))]
    lines += ["load(_d)()"]
    already = len(target.debugcon_bytes())
    # Ctrl+L first: whatever stands on the console's current line would
    # become the start of the first command.
    type_keys(target, [["ctrl", "l"]])
    for line in lines:
        type_line(target, line)

    # The driver ends with NUL, nonce, status, NUL, message, NUL.
    marker = b"\0" + nonce.encode() + b" "

    def finished():
        output = target.debugcon_bytes()[already:]
        at = output.find(marker)
        return output if at >= 0 and output.count(b"\0", at) >= 3 else None
    output = wait_until(finished, timeout, "the program to end")
    at = output.index(marker)
    status_text, message = output[at + len(marker):].split(b"\0")[:2]
    return output[:at], int(status_text), message.decode(errors="replace")
