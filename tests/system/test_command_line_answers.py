"""The command line of the real image answers over the serial line: a
banner once it takes input, bytes sent during boot kept and run, the
prompt, the values of expressions and "=expr", chunks over several lines,
Ctrl+C giving one up, lines that end in exactly CR LF, and the same on the
screen. Raw mode still shows a tool no prompt."""

import os
import pty
import re
import select
import shutil
import signal
import tempfile
import time
import unittest

from harness import reference
from harness.booted_case import IMAGE, BootedCase, image_missing
from harness.console import wait_for_lines
from harness.lua_runner import run_lua
from harness.paths import image_iso, source_dir
from promises import NO_DISK_LINE

ANSWER_SECONDS = 60
BOOT_SECONDS = 120
BANNER = re.compile(rb"Quillbase \d+\.\d+ on Lua 5\.2\r\n")
# The kernel's line at start about the disk, which this machine lacks,
# comes before the banner.
START_LINE = NO_DISK_LINE.encode() + b"\r\n"
PROMPT, CONTINUATION = b"> ", b">> "
WIPE, INTERRUPT = b"\x0c", b"\x03"
# Sent before the system is up: bytes that reach the serial line while the
# firmware and the boot loader run.
EARLY = b"print(6*7)\rx = 5\r"

# Lines sent (INTERRUPT alone is Ctrl+C), and the exact bytes that answer
# them: the echo, the output, the next prompt.
EXCHANGES = [
    (b"1+1", b"1+1\r\n2\r\n> "),
    (b"= 7", b"= 7\r\n7\r\n> "),
    (b"x, 'up', nil", b"x, 'up', nil\r\n5\tup\tnil\r\n> "),
    (b"y = x * 2", b"y = x * 2\r\n> "),
    (b"for i = 1, 2 do", b"for i = 1, 2 do\r\n>> "),
    (b"print(i * y)", b"print(i * y)\r\n>> "),
    (b"end", b"end\r\n10\r\n20\r\n> "),
    (b"while true do", b"while true do\r\n>> "),
    (INTERRUPT, b"\r\n> "),
    (b"do io.write('crlf\\r\\n', 'lf\\n') end", b"do io.write('crlf\\r\\n', 'lf\\n') end\r\ncrlf\r\nlf\r\n> "),
    (b"setmetatable({}, {__tostring = function() error('bad', 0) end})",
     b"setmetatable({}, {__tostring = function() error('bad', 0) end})\r\nbad\r\n> "),
]

# The screen after EXCHANGES, from the wipe before them on.
SCREEN_AFTER = ["> 1+1", "2", "> = 7", "7", "> x, 'up', nil", "5\tup\tnil", "> y = x * 2",
                "> for i = 1, 2 do", ">> print(i * y)", ">> end", "10", "20", "> while true do",
                ">>", "> do io.write('crlf\\r\\n', 'lf\\n') end", "crlf", "lf",
                "> setmetatable({}, {__tostring = function() error('bad', 0) end})", "bad", "> "]


@unittest.skipIf(image_missing(), image_missing())
class CommandLineAnswers(BootedCase):
    lifetime = 1200

    @classmethod
    def booting(cls):
        cls.line = cls.machine.serial
        # Before the first frame, so before the command line takes input.
        cls.sent_before = len(cls.line.received)
        cls.line.send(EARLY)

    def test_1_banner_then_the_bytes_sent_during_boot(self):
        self.assertEqual(self.sent_before, 0, "the system said nothing before the early bytes")
        answer = b"> print(6*7)\r\n42\r\n> x = 5\r\n> "
        self.line.wait_for(answer, 0, ANSWER_SECONDS)
        received = self.line.received
        self.assertTrue(received.startswith(START_LINE), received)
        banner = BANNER.match(received, len(START_LINE))
        self.assertTrue(banner, received)
        self.assertEqual(received[banner.end():], answer)

    def test_2_results_multi_line_and_exact_line_ends(self):
        start = len(self.line.received)
        self.line.send(WIPE)
        at = self.line.wait_for(PROMPT, start, ANSWER_SECONDS)
        for sent, answer in EXCHANGES:
            self.line.send(sent if sent == INTERRUPT else sent + b"\r")
            end = self.line.wait_for(answer, at, ANSWER_SECONDS)
            self.assertEqual(self.line.received[at:end], answer, sent)
            at = end
        self.assertNotIn(b"\r\r\n", self.line.received)
        wait_for_lines(self.machine.screenshot, SCREEN_AFTER, ANSWER_SECONDS)

    @unittest.skipIf(reference.missing(), reference.missing())
    def test_3_a_tool_sees_no_prompt(self):
        """Only what the program wrote, as Debian's lua5.2 writes it."""
        source = "io.write('a\\r\\n') print(1 + 1) return 5"
        expected = reference.run_source(source, "quiet.lua")
        start = len(self.line.received)
        self.assertEqual(run_lua(self.target, source, "quiet.lua", ANSWER_SECONDS),
                         (expected.stdout, expected.status, expected.message))
        # Raw mode's own ready sign, then, back in line mode, a prompt.
        self.line.wait_for(b"\x04>\r\n" + PROMPT, start, ANSWER_SECONDS)


@unittest.skipUnless(os.path.exists(image_iso(IMAGE)), f"{image_iso(IMAGE)} is missing")
class MakeRunTerminal(unittest.TestCase):
    """`make run` on a terminal (tools/run.sh): the terminal gets the
    system's lines with exactly CR LF at their ends."""

    def test_lines_end_in_exactly_cr_lf(self):
        # run.sh keeps its sockets and logs beside the ISO.
        system_dir = tempfile.mkdtemp(prefix="qb-terminal-")
        self.addCleanup(shutil.rmtree, system_dir, ignore_errors=True)
        iso = os.path.join(system_dir, "quillbase.iso")
        shutil.copy(image_iso(IMAGE), iso)
        pid, terminal = pty.fork()
        if pid == 0:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            os.execve(os.path.join(source_dir(), "tools", "run.sh"), ["run.sh", iso], env)
        received = bytearray()
        try:
            self.read_until(terminal, received, BANNER, BOOT_SECONDS)
            os.write(terminal, b"print('a')\r")
            self.read_until(terminal, received, re.compile(rb"a\r\n> "), ANSWER_SECONDS)
            # Ctrl+A X: QEMU quits.
            os.write(terminal, b"\x01x")
            self.read_until(terminal, received, None, ANSWER_SECONDS)
        except BaseException:
            os.killpg(pid, signal.SIGKILL)
            raise
        finally:
            _, status = os.waitpid(pid, 0)
            os.close(terminal)
        self.assertNotIn(b"\r\r\n", bytes(received))
        self.assertIn(b"\r\n> print('a')\r\na\r\n> ", bytes(received))
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)

    @staticmethod
    def read_until(terminal, received, pattern, timeout):
        """Reads the terminal until `pattern` is found, or to its end when
        `pattern` is None."""
        deadline = time.monotonic() + timeout
        while pattern is None or not pattern.search(received):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {pattern}: {bytes(received[-200:])!r}")
            ready, _, _ = select.select([terminal], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(terminal, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                if pattern is None:
                    return
                raise AssertionError(f"the terminal closed before {pattern}: {bytes(received[-200:])!r}")
            received += chunk


if __name__ == "__main__":
    unittest.main()
