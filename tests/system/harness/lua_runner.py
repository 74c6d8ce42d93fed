"""Runs Lua source on the real kernel through its keyboard, as `lua FILE`
runs a file, and takes back exactly what it wrote to standard output
(tools/quillbase-run is the command; tool tests use it too).

    with Machine() as m:
        target = Booted(m)
        wait_ready(target)
        stdout, status, message = run_lua(target, source, "prog.lua")

The keyboard types neither capitals nor a few punctuation marks, so the
source goes in as Lua string pieces typed on the command line, what the
keyboard can type as it is and everything else as a decimal escape. Keys can
be lost on the way (the kernel keeps only what its small queue holds when
the system is slow to take them), so every piece travels with its number
and a checksum: a small prelude typed first appends a piece only once and
only whole, and answers on port 0xE9 with the number it expects next, and a
piece that is not confirmed is typed again. A driver, sent the same way
once per target, then loads the source as a file chunk named "@" .. name
and runs it with the console's write also copying every byte to port 0xE9,
where QEMU's debug console hands them over exactly: the screen could not
show capitals. For the run, os.exit reports its status first and then ends
the typed command as the system's own os.exit does.
"""

import os
import secrets
import shutil
import tempfile
import time
import zlib

from . import keys
from .elf import Elf
from .machine import HarnessError, Timeout, wait_until
from .qmp import Qmp
from .screen import Screenshot

# Characters the keyboard types and that may stand in a single-quoted Lua
# string as they are. The apostrophe (the quote) and the backslash (the
# escape) are escaped; the backtick toggles the border instead of typing.
TYPEABLE = set("abcdefghijklmnopqrstuvwxyz0123456789 -=[];,./*()_+{}:\"<>")
# Room for a piece on one command line: the console closes a line at
# DISPLAY_WIDTH / 9 characters (71 at 640 pixels), Enter compiles only the
# current line, and a piece's line also holds _p(...) with its checksum.
LINE_BUDGET = 50
# The keyboard task takes at most 8 bytes every 5 ticks; the kernel drops the
# rest, so keys go in batches of at most this many bytes.
QUEUE_BYTES = 8
# How long a typed line may take to be answered before it is typed again.
ANSWER_SECONDS = 10
ATTEMPTS = 5

# Typed first (and again if its probe goes unanswered): _c is a checksum,
# _p(s, n, i) appends piece i to _b if it is the one expected and its
# checksum is n, and then writes the number of the piece it expects next.
PRELUDE = [
    "function _c(s,c)c=0 for i=1,s:len()do c=c+i*s:byte(i)end return c end",
    "function _v(s,n,i) return i==_i and _c(s)==n end",
    "function _a(s) _b=_b..s _i=_i+1 end",
    "function _p(s,n,i) if _v(s,n,i) then _a(s) end outb(233,_i) end",
]
# Empties the buffer; answered with 1. The source is kept in _s first.
RESET = "_b='' _i=0 _p('',0,0)"
KEEP_SOURCE = "_s=_b " + RESET
# Runs the driver's definition in _b, then empties the buffer; answered
# with 1 only if the driver now exists.
DEFINE_DRIVER = "load(_b)() _b='' _i=0 _p('',0,_q and 0)"
# Runs the call of the driver that stands in _b.
RUN = "load(_b)()"
# The driver's status when the source arrived short; never a program's.
LOST_KEYS_STATUS = b"lost"
UTF8_BOM = b"\xef\xbb\xbf"

# The driver, kept in _q: runs the source in _s once per nonce.
DRIVER = r"""
_q = function(nonce, name, length, args)
if _r == nonce then return end
_r = nonce
local source = _s or ""
_s, _b = nil, nil
local console_write, system_exit = write, os.exit
local function emit(text)
  for i = 1, #text do outb(0xE9, text:byte(i)) end
end
emit("\0" .. nonce .. " begin\0")
local last_byte
write = function(fd, data)
  if fd == 1 and #data > 0 then emit(data); last_byte = data:sub(-1) end
  return console_write(fd, data)
end
local function finish(status, message)
  io.flush()
  write, os.exit = console_write, system_exit
  -- Output left without a newline would become the start of the next command.
  if last_byte and last_byte ~= "\n" then io.write("\n"); io.flush() end
  emit("\0" .. nonce .. " " .. status .. "\0" .. message .. "\0")
end
-- The status as the C library's exit gets it from Lua's os.exit.
os.exit = function(code, close)
  local status = code
  if type(code) == "boolean" then status = code and 0 or 1 elseif code == nil then status = 0 end
  status = tonumber(status)
  if status then finish(status - math.fmod(status, 1), "") end
  return system_exit(code, close)
end
-- As the stand-alone interpreter reports an error: a message with a
-- traceback that ends where the program's own frames end.
local function traceback(err)
  if type(err) == "string" or type(err) == "number" then
    return (debug.traceback(err, 2):gsub("\n\t%[C%]: in function 'xpcall'.*", ""))
  end
  local meta = debug.getmetatable(err)
  if meta and meta.__tostring then return meta.__tostring(err) end
  if err ~= nil then return "(no error message)" end
end
local status, message = 0, ""
local chunk, err = load(source, "@" .. name)
if #source ~= length then
  status, message = "lost", "keys were lost: " .. #source .. " of " .. length .. " bytes arrived"
elseif not chunk then
  status, message = 1, err
else
  arg = args
  local ok, run_err = xpcall(chunk, traceback, table.unpack(arg))
  if not ok then status, message = 1, tostring(run_err or "") end
end
finish(status, message)
end
"""


def lua_pieces(text, budget=LINE_BUDGET):
    """Splits `text` into single-quoted Lua string bodies of at most
    `budget` typed characters each, escaping what cannot be typed: a
    newline as \\n, anything else as a decimal escape, as short as the next
    character allows."""
    return [typed for typed, _ in _split(text.encode("utf-8", "surrogateescape"), budget)]


def _split(data, budget=LINE_BUDGET):
    """The pieces of `data` as (typed text, the bytes it stands for)."""
    pieces, typed, raw = [], "", b""
    for at, byte in enumerate(data):
        char = chr(byte)
        if char in TYPEABLE:
            token = char
        elif char == "\n":
            token = "\\n"
        else:
            following = data[at + 1:at + 2]
            token = "\\%d" % byte if following and not following.isdigit() else "\\%03d" % byte
        if len(typed) + len(token) > budget:
            pieces.append((typed, raw))
            typed, raw = "", b""
        typed += token
        raw += bytes([byte])
    if typed:
        pieces.append((typed, raw))
    return pieces


def checksum(data):
    """What the prelude's _c computes: the sum of each byte times its place."""
    return sum(place * byte for place, byte in enumerate(data, 1))


def lua_string(text):
    """A double-quoted Lua literal of `text`."""
    return '"' + "".join(chr(b) if 32 <= b < 127 and chr(b) not in '"\\' else "\\%03d" % b
                         for b in text.encode("utf-8", "surrogateescape")) + '"'


def key_batches(line, fresh=True):
    """The key events that type `line` and Enter, in batches whose bytes fit
    the kernel's scancode queue. A fresh line releases shift and clears the
    console's current line (Ctrl+L) first, so that nothing a lost key left
    behind becomes part of it."""
    strokes = [keys.qcodes_for_char(char) for char in line] + [["ret"]]
    if not fresh:
        return stroke_batches(strokes)
    return stroke_batches([["ctrl", "l"]] + strokes, first=[keys.qcode_event("shift", False)])


def stroke_batches(strokes, first=()):
    """Key chords (lists of qcodes held together) as batches of events.

    The kernel's queue is small, so bytes are saved where the meaning stays:
    a key other than a modifier is only pressed, never released (a make
    code without its break is what a held key's repeat sends, and the
    console takes characters on make codes alone), and shift stays down
    across a run of shifted characters."""
    modifiers = ("shift", "ctrl")
    events, shift = [list(first)] if first else [], False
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


class ProgramTimeout(Timeout):
    """The program ran past its time; `output` is what it wrote so far."""

    def __init__(self, message, output):
        super().__init__(message)
        self.output = output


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


def type_line(target, line, fresh=True):
    send_batches(target, key_batches(line, fresh))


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


class Answers:
    """The numbers the prelude writes to port 0xE9, read in order."""

    def __init__(self, target):
        self.target = target
        self.read = len(target.debugcon_bytes())

    def wait(self, expected, seconds=ANSWER_SECONDS):
        """True once the number `expected` arrives; False when the number
        before it does (the piece was refused) or nothing does in time."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            data = self.target.debugcon_bytes()
            while self.read < len(data):
                number = data[self.read]
                self.read += 1
                if number == expected:
                    return True
                if number == (expected - 1) & 0xFF:
                    return False
            time.sleep(0.002)
        return False


def send_line(target, answers, line, expected):
    """Types `line` until the prelude answers with `expected`."""
    for _ in range(ATTEMPTS):
        type_line(target, line)
        if answers.wait(expected):
            return
    raise Timeout(f"no answer {expected} to {line!r} after {ATTEMPTS} tries")


def send_prelude(target, answers):
    for _ in range(ATTEMPTS):
        for line in PRELUDE:
            type_line(target, line)
        type_line(target, RESET)
        if answers.wait(1):
            return
    raise Timeout("the prelude was never confirmed")


def send_text(target, answers, data):
    """Appends `data` to _b piece by piece, each confirmed."""
    for number, (typed, raw) in enumerate(_split(data), 1):
        send_line(target, answers, "_p('%s',%d,%d)" % (typed, checksum(raw), number),
                  (number + 1) & 0xFF)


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


def driver_call(nonce, name, length, args):
    """The command that runs the kept source through the driver."""
    arg = "{[0] = %s%s}" % (lua_string(name), "".join(", " + lua_string(a) for a in args))
    return "_q(%s, %s, %d, %s)" % (lua_string(nonce), lua_string(name), length, arg)


def send_driver(target, answers):
    """Defines the driver, once per target. A definition line that lost
    keys may empty the buffer without defining the driver, so each attempt
    sends the driver's text anew."""
    if getattr(target, "driver_sent", False):
        return
    for _ in range(ATTEMPTS):
        send_line(target, answers, RESET, 1)
        send_text(target, answers, compact(DRIVER).encode())
        type_line(target, DEFINE_DRIVER)
        if answers.wait(1):
            target.driver_sent = True
            return
    raise Timeout(f"the driver was not defined after {ATTEMPTS} tries")


def run_lua(target, source, name, timeout=300, args=(), watch=None):
    """Types `source` and the driver into the system and runs the source as
    the file `name` with the arguments `args` (in `arg` and `...`). Returns
    (standard output as bytes, status, message): status 0 when it ran, 1
    when it failed to compile or raised an error (the message, with a
    traceback, says which), or the status the program gave os.exit.
    ProgramTimeout, carrying the output so far, when it runs past `timeout`
    seconds; HarnessError when the source did not arrive whole. While the
    program runs, `watch` (if given) is called again and again with its
    output so far, to look at the machine meanwhile."""
    nonce = "quillbase-run-" + secrets.token_hex(6)
    data = file_source(source.encode("utf-8", "surrogateescape"))
    answers = Answers(target)
    send_prelude(target, answers)
    send_driver(target, answers)
    send_text(target, answers, data)
    send_line(target, answers, KEEP_SOURCE, 1)
    send_text(target, answers, driver_call(nonce, name, len(data), args).encode())

    # The driver starts by writing NUL, nonce, "begin", NUL, and ends with
    # NUL, nonce, status, NUL, message, NUL. It runs only once, so the run
    # command can be typed again if its start is not seen.
    begin = b"\0" + nonce.encode() + b" begin\0"
    finish = b"\0" + nonce.encode() + b" "
    for _ in range(ATTEMPTS):
        type_line(target, RUN)
        try:
            wait_until(lambda: begin in target.debugcon_bytes()[answers.read:], ANSWER_SECONDS,
                       "the driver to start")
            break
        except Timeout:
            continue
    else:
        raise Timeout("the driver never started")

    def output_so_far():
        output = target.debugcon_bytes()[answers.read:]
        return output[output.index(begin) + len(begin):]

    def finished():
        output = output_so_far()
        if watch:
            watch(output)
        at = output.find(finish)
        return (output, at) if at >= 0 and output.count(b"\0", at) >= 3 else None
    try:
        output, at = wait_until(finished, timeout, "the program to end")
    except Timeout as timeout_error:
        raise ProgramTimeout(str(timeout_error), output_so_far()) from None
    status_text, message = output[at + len(finish):].split(b"\0")[:2]
    if status_text == LOST_KEYS_STATUS:
        raise HarnessError(message.decode(errors="replace"))
    return output[:at], int(status_text), message.decode(errors="replace")
