"""A QMP (QEMU Machine Protocol) client over a unix socket: one command at
a time, asynchronous events kept aside."""

import json
import socket
import time


class QmpError(Exception):
    pass


class Qmp:
    def __init__(self, path, timeout, alive=lambda: True):
        self.events = []
        self._buffer = b""
        self._sock = connect_unix(path, timeout, alive)
        self._sock.settimeout(timeout)
        self._timeout = timeout
        self._read_message()            # the greeting
        self.command("qmp_capabilities")

    def close(self):
        self._sock.close()

    def command(self, name, **arguments):
        """Runs one command and returns its "return" value; QmpError on an
        "error" reply."""
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self._sock.sendall(json.dumps(message).encode() + b"\n")
        while True:
            reply = self._read_message()
            if "event" in reply:
                self.events.append(reply)
            elif "error" in reply:
                raise QmpError(f"{name}: {reply['error'].get('desc', reply['error'])}")
            elif "return" in reply:
                return reply["return"]

    def human(self, command_line):
        """A human-monitor command (e.g. "info registers"); its text output."""
        return self.command("human-monitor-command", **{"command-line": command_line})

    def _read_message(self):
        while True:
            while b"\n" not in self._buffer:
                chunk = self._sock.recv(65536)
                if not chunk:
                    raise QmpError("QEMU closed the QMP socket")
                self._buffer += chunk
            line, self._buffer = self._buffer.split(b"\n", 1)
            if line.strip():
                return json.loads(line)


def connect_unix(path, timeout, alive):
    """Connects to a socket that QEMU is about to create, while alive()."""
    deadline = time.monotonic() + timeout
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except (FileNotFoundError, ConnectionRefusedError):
            sock.close()
            if time.monotonic() > deadline or not alive():
                raise
            time.sleep(0.02)
