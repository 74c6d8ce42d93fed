"""The system's serial line (COM1) from outside: a unix socket that QEMU
serves, read continuously by a thread so that the guest never waits to
send, and the raw mode that tools run programs through.

    line = SerialLine(path, timeout=10)
    line.send(b"print(6 * 7)\\r")
    line.wait_for(b"42\\r\\n")                     # everything received so far
    stdout, status, message = run_program(line, "prog.lua", source, timeout=60)

Raw mode: 0x01 enters it (answered "raw\\r\\n>"); the name, a newline, the
program with its framing bytes escaped by 0x10, and 0x04 run it; the system
answers "OK", the program's output, 0x04, "exit N" or "error MESSAGE",
0x04 and ">". 0x02 leaves raw mode (answered "\\r\\n"). Every "\\n" the
system sends comes as "\\r\\n".
"""

import re
import socket
import threading
import time

from .errors import HarnessError, Timeout
from .qmp import connect_unix

RAW_START, RAW_END, PROGRAM_END, DLE = b"\x01", b"\x02", b"\x04", b"\x10"
FRAMING = re.compile(rb"[\x01\x02\x03\x04\x10]")
RAW_ENTERED = b"raw\r\n>"
RAW_LEFT = b"\r\n"
ACCEPTED = b"OK"
READY = b">"
# The far end of a socket takes what QEMU's back end lets through; sending
# in pieces keeps the harness's own buffers small.
SEND_PIECE = 4096
# A wait looks again this often even when nothing arrives, for predicates
# that also watch the machine.
LOOK_AGAIN_SECONDS = 0.02


class SerialLine:
    """Bytes to and from the guest's COM1 over QEMU's socket back end."""

    def __init__(self, path, timeout, alive=lambda: True):
        self.timeout = timeout
        self._sock = connect_unix(path, timeout, alive)
        self._received = bytearray()
        self._changed = threading.Condition()
        self._closed = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                chunk = self._sock.recv(65536)
            except OSError:
                chunk = b""
            with self._changed:
                if not chunk:
                    self._closed = True
                else:
                    self._received += chunk
                self._changed.notify_all()
            if not chunk:
                return

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()

    def send(self, data):
        """Sends the bytes; blocks while the guest holds them back."""
        for at in range(0, len(data), SEND_PIECE):
            self._sock.sendall(data[at:at + SEND_PIECE])

    @property
    def received(self):
        """Every byte the guest has sent so far."""
        with self._changed:
            return bytes(self._received)

    def wait(self, predicate, timeout=None, message="the serial line"):
        """Waits until predicate(all bytes received) gives a true value,
        which is returned; Timeout otherwise. The predicate is asked at
        every arrival and at least every LOOK_AGAIN_SECONDS."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        with self._changed:
            while True:
                value = predicate(bytes(self._received))
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Timeout(f"timed out waiting for {message}")
                if self._closed:
                    raise HarnessError(f"the serial line closed while waiting for {message}")
                self._changed.wait(min(left, LOOK_AGAIN_SECONDS))

    def wait_for(self, data, start=0, timeout=None):
        """Waits until `data` has come at or after offset `start`; returns
        the offset just past it."""
        def found(received):
            at = received.find(data, start)
            return at + len(data) if at >= 0 else None
        return self.wait(found, timeout, repr(data))


class ProgramTimeout(Timeout):
    """The program ran past its time; `output` is what it wrote so far."""

    def __init__(self, message, output):
        super().__init__(message)
        self.output = output


def escape(data):
    """Data as raw mode carries it: framing bytes after a DLE."""
    return FRAMING.sub(lambda m: DLE + m.group(0), data)


def unframe(data):
    """Splits what the system sent in raw mode at its unescaped 0x04 bytes;
    each part without its escapes and with "\\r\\n" as "\\n"."""
    parts, part, escaped = [], bytearray(), False
    for byte in data:
        if escaped:
            part.append(byte)
            escaped = False
        elif byte == DLE[0]:
            escaped = True
        elif byte == PROGRAM_END[0]:
            parts.append(bytes(part).replace(b"\r\n", b"\n"))
            part = bytearray()
        else:
            part.append(byte)
    parts.append(bytes(part).replace(b"\r\n", b"\n"))
    return parts


def run_program(line, name, source, timeout=300, watch=None, accepted=None):
    """Runs `source` (bytes) as the chunk "@name" in raw mode and leaves raw
    mode again. Returns (standard output, status, message): status 0 and
    message "" at a normal end, the os.exit code, or 1 and the error message
    as the command line prints it. ProgramTimeout, carrying the output so
    far, when it runs past `timeout` seconds. `watch`, if given, is called
    with the output so far while the program runs; `accepted`, once the
    system has the whole program."""
    start = len(line.received)
    line.send(RAW_START)
    begin = line.wait_for(RAW_ENTERED, start)
    line.send(name.encode("utf-8", "surrogateescape") + b"\n" + escape(source) + PROGRAM_END)
    # The answer's OK comes once the whole program is in, however long it
    # takes to send; then its output and the framed outcome.
    begin = line.wait_for(ACCEPTED, begin, timeout=None if timeout is None else timeout + line.timeout)
    if accepted:
        accepted()

    def finished(received):
        parts = unframe(received[begin:])
        if watch:
            watch(parts[0])
        return parts if len(parts) >= 3 and parts[2].startswith(READY) else None
    try:
        output, outcome = line.wait(finished, timeout, "the program to end")[:2]
    except Timeout as timeout_error:
        raise ProgramTimeout(str(timeout_error), unframe(line.received[begin:])[0]) from None
    end = len(line.received)
    line.send(RAW_END)
    line.wait_for(RAW_LEFT, end)
    kind, _, detail = outcome.decode("utf-8", "replace").partition(" ")
    if kind == "exit":
        return output, int(detail), ""
    return output, 1, detail
