"""A client of QEMU's gdb stub, speaking the remote serial protocol (RSP)
itself: memory, registers, breakpoints, continue, interrupt, stop replies.

The register layout is read from the stub's own target description
(qXfer:features:read), so names and offsets match what this QEMU sends."""

import re
import select
import time
import xml.etree.ElementTree as ElementTree

from .qmp import connect_unix

INTERRUPT_BYTE = b"\x03"
MEMORY_CHUNK = 1024         # bytes per m/M packet, well inside the stub's packet size
SOFTWARE, HARDWARE = "0", "1"
X86_BREAKPOINT_KIND = 1


class GdbError(Exception):
    pass


class StubClosed(GdbError):
    """The stub's socket closed: QEMU has gone."""


class Gdb:
    def __init__(self, path, timeout, alive=lambda: True):
        self._timeout = timeout
        self._buffer = b""
        self._acks = True
        self._sock = connect_unix(path, timeout, alive)
        self.request("qSupported:xmlRegisters=i386")
        if self.request("QStartNoAckMode") == "OK":
            self._acks = False
        self.layout = self._register_layout()
        self.running = False

    def close(self):
        self._sock.close()

    # --- packets ------------------------------------------------------------

    def _send(self, payload):
        checksum = sum(payload.encode("latin-1")) & 0xFF
        self._sock.sendall(f"${payload}#{checksum:02x}".encode("latin-1"))
        if self._acks:
            while True:
                byte = self._read_byte(self._timeout)
                if byte == b"+":
                    return
                if byte == b"-":
                    self._sock.sendall(f"${payload}#{checksum:02x}".encode("latin-1"))

    def _read_byte(self, timeout):
        if not self._buffer:
            self._fill(timeout)
        byte, self._buffer = self._buffer[:1], self._buffer[1:]
        return byte

    def _fill(self, timeout):
        ready, _, _ = select.select([self._sock], [], [], max(timeout, 0))
        if not ready:
            raise TimeoutError("no reply from the gdb stub")
        chunk = self._sock.recv(65536)
        if not chunk:
            raise StubClosed("QEMU closed the gdb socket")
        self._buffer += chunk

    def _receive(self, timeout):
        """The next packet's payload (run-length encoding undone)."""
        deadline = time.monotonic() + timeout
        while True:
            start = self._buffer.find(b"$")
            end = self._buffer.find(b"#", start) if start >= 0 else -1
            if start >= 0 and end >= 0 and len(self._buffer) >= end + 3:
                raw = self._buffer[start + 1:end]
                self._buffer = self._buffer[end + 3:]
                if self._acks:
                    self._sock.sendall(b"+")
                return _expand(raw.decode("latin-1"))
            self._fill(deadline - time.monotonic())

    def request(self, payload):
        """Sends one packet and returns the reply's payload."""
        self._send(payload)
        return self._receive(self._timeout)

    def _checked(self, payload):
        reply = self.request(payload)
        if reply.startswith("E") and len(reply) == 3:
            raise GdbError(f"{payload.split(':')[0][:20]}: stub error {reply}")
        return reply

    # --- running and stopping -------------------------------------------------

    def cont(self):
        """Resumes the machine; the stop reply is collected by wait_stop."""
        self._send("c")
        self.running = True

    def step(self):
        """Executes one instruction (QEMU takes no interrupt meanwhile)."""
        self._send("s")
        self.running = True
        return self.wait_stop(self._timeout)

    def wait_stop(self, timeout):
        """Waits for the machine to stop; the stop reply, or None if it is
        still running after `timeout` seconds."""
        try:
            reply = self._receive(timeout)
        except TimeoutError:
            return None
        self.running = False
        if reply[:1] in ("W", "X"):
            raise StubClosed(f"the machine ended: {reply}")
        return reply

    def interrupt(self):
        """Stops a running machine (the Ctrl-C byte) and returns the stop reply."""
        if not self.running:
            return None
        self._sock.sendall(INTERRUPT_BYTE)
        reply = self.wait_stop(self._timeout)
        if reply is None:
            raise GdbError("the machine did not stop on interrupt")
        return reply

    # --- memory ---------------------------------------------------------------

    def read_memory(self, address, length):
        data = bytearray()
        while len(data) < length:
            count = min(MEMORY_CHUNK, length - len(data))
            reply = self._checked(f"m{address + len(data):x},{count:x}")
            if len(reply) != 2 * count:
                raise GdbError(f"short read at {address + len(data):#x}")
            data += bytes.fromhex(reply)
        return bytes(data)

    def write_memory(self, address, data):
        for at in range(0, len(data), MEMORY_CHUNK):
            chunk = data[at:at + MEMORY_CHUNK]
            self._checked(f"M{address + at:x},{len(chunk):x}:{chunk.hex()}")

    # --- registers ------------------------------------------------------------

    def _register_layout(self):
        """[(name, regnum, bytes)] in register-number order."""
        layout = []
        def walk(annex):
            # QEMU's XML uses the xi: prefix without declaring it.
            text = self._xfer("features", annex).replace("xi:include", "include")
            for element in ElementTree.fromstring(text).iter():
                if element.tag == "include":
                    walk(element.get("href"))
                elif element.tag == "reg":
                    number = int(element.get("regnum", layout[-1][1] + 1 if layout else 0))
                    layout.append((element.get("name"), number, int(element.get("bitsize")) // 8))
        walk("target.xml")
        return layout

    def _xfer(self, obj, annex):
        text, offset = "", 0
        while True:
            reply = self._checked(f"qXfer:{obj}:read:{annex}:{offset:x},fff")
            chunk = _unescape(reply[1:])
            text += chunk
            offset += len(chunk)
            if reply[:1] == "l":
                return text

    def registers(self):
        """Every register the stub's 'g' packet carries, by name."""
        data = bytes.fromhex(self._checked("g"))
        values, at = {}, 0
        for name, _, size in self.layout:
            if at + size > len(data):
                break
            values[name] = int.from_bytes(data[at:at + size], "little")
            at += size
        return values

    def _number(self, name):
        for register, number, size in self.layout:
            if register == name:
                return number, size
        raise KeyError(f"no register {name!r}")

    def read_register(self, name):
        number, _ = self._number(name)
        return int.from_bytes(bytes.fromhex(self._checked(f"p{number:x}")), "little")

    def write_register(self, name, value):
        number, size = self._number(name)
        self._checked(f"P{number:x}={value.to_bytes(size, 'little').hex()}")

    # --- breakpoints ----------------------------------------------------------

    def insert_breakpoint(self, address, kind=SOFTWARE):
        self._checked(f"Z{kind},{address:x},{X86_BREAKPOINT_KIND}")

    def remove_breakpoint(self, address, kind=SOFTWARE):
        self._checked(f"z{kind},{address:x},{X86_BREAKPOINT_KIND}")


def _expand(payload):
    """Undoes the protocol's run-length encoding: c*N repeats c ord(N)-29 times."""
    return re.sub(r"(.)\*(.)", lambda m: m.group(1) * (ord(m.group(2)) - 28), payload)


def _unescape(payload):
    return re.sub(r"\}(.)", lambda m: chr(ord(m.group(1)) ^ 0x20), payload)
