"""The tools a person runs beside the system: `make run` (and `make run UEFI=1`) started without a
terminal or a display (tools/run.sh), quillbase-run attached to it, with
each of its exit statuses and its options, quillbase-run --keep, and
screen-text reading a running system's screen and a freshly booted one's."""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import zlib

from harness import Screenshot, image_iso, source_dir, wait_until
from harness.console import read_screen
from harness.machine import OVMF_CODE, OVMF_VARS
from harness.qmp import Qmp
from promises import NO_DISK_LINE

RUN_SH = os.path.join(source_dir(), "tools", "run.sh")
FREE_PORT = os.path.join(source_dir(), "tools", "free-port.sh")
QUILLBASE_RUN = os.path.join(source_dir(), "tools", "quillbase-run")
SCREEN_TEXT = os.path.join(source_dir(), "tools", "screen-text")
ISO = image_iso("quillbase")
BOOT_SECONDS = 120
TOOL_SECONDS = 600
FIRST_VNC_PORT = 5900                 # where make run and quillbase-run --keep start looking
TIMED_OUT, NOT_DRIVEN = 124, 125
BANNER = re.compile(r"Quillbase: serial console on (\S+), screen on VNC on 127\.0\.0\.1:(\d+), "
                    r"port 0xE9 in (\S+)\.")
RFB_GREETING = re.compile(rb"RFB \d{3}\.\d{3}\n")
READOUT = re.compile(r"# readout: memory usage: \d+ kilobytes")


def headless_environment():
    """The environment of a session without a display."""
    return {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}


def read_line(stream, timeout, what):
    """The next line of a pipe, waiting for it until `timeout` seconds."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise AssertionError(f"no {what} within {timeout} s; so far {data!r}")
        byte = os.read(stream.fileno(), 1)
        if not byte:
            raise AssertionError(f"the stream ended before {what}; so far {data!r}")
        data += byte
    return data.decode().rstrip("\n")


def ovmf_missing():
    missing = [path for path in (OVMF_CODE, OVMF_VARS) if not os.path.exists(path)]
    return f"{missing[0]} is missing: tools/setup.sh installs ovmf" if missing else None


def rfb_greeting(port):
    """What a VNC server on 127.0.0.1:`port` says first."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as vnc:
        return vnc.recv(12)


def load_png(path):
    """The 8-bit RGB PNG that quillbase-run --screenshot writes, unfiltered
    rows, as a Screenshot."""
    with open(path, "rb") as f:
        data = f.read()
    assert data.startswith(b"\x89PNG\r\n\x1a\n"), data[:8]
    at, header, compressed = 8, None, b""
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        header = body if kind == b"IHDR" else header
        compressed += body if kind == b"IDAT" else b""
        at += 12 + length
    width, height = int.from_bytes(header[:4], "big"), int.from_bytes(header[4:8], "big")
    assert header[8:10] == bytes([8, 2]), "8-bit RGB"
    raw, stride = zlib.decompress(compressed), 1 + 3 * width
    rows = [raw[y * stride:(y + 1) * stride] for y in range(height)]
    assert all(row[0] == 0 for row in rows), "unfiltered rows"
    return Screenshot(width, height, b"".join(row[1:] for row in rows))


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qb-tools-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def program(self, name, source):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(source)
        return name

    def quillbase_run(self, *args):
        return subprocess.run([QUILLBASE_RUN, *args], cwd=self.dir, capture_output=True,
                              timeout=TOOL_SECONDS)


@unittest.skipUnless(os.path.exists(ISO), f"{ISO} is missing")
class MakeRunWithoutTerminal(ToolCase):
    """One system started as `make run` starts it, without a terminal and
    without a display, with the first free VNC port from 5900 taken, so
    that the banner must name the one QEMU really serves. The steps attach
    to it in the order of their names."""

    @classmethod
    def setUpClass(cls):
        cls.system_dir = tempfile.mkdtemp(prefix="qb-make-run-")
        os.symlink(os.path.abspath(ISO), os.path.join(cls.system_dir, "quillbase.iso"))
        cls.qmp_path = os.path.join(cls.system_dir, "quillbase.qmp")
        cls.taken = socket.socket()
        cls.taken.bind(("127.0.0.1", int(subprocess.check_output([FREE_PORT, "5900"]))))
        cls.taken.listen()
        cls.process = subprocess.Popen(
            [RUN_SH, os.path.join(cls.system_dir, "quillbase.iso")], env=headless_environment(),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        try:
            cls.banner = read_line(cls.process.stdout, BOOT_SECONDS, "banner")
            cls.stop_line = read_line(cls.process.stdout, BOOT_SECONDS, "the line on stopping it")
            wait_until(lambda: os.path.exists(cls.qmp_path), BOOT_SECONDS, "the QMP socket")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        os.killpg(cls.process.pid, signal.SIGKILL)
        cls.process.wait()
        cls.process.stdout.close()
        cls.taken.close()
        shutil.rmtree(cls.system_dir, ignore_errors=True)

    def test_1_how_to_stop_it_names_qemus_own_process_id(self):
        self.assertEqual(self.stop_line, f"Quillbase: to stop it, send QMP's quit to {self.qmp_path}, "
                                         f"or kill {self.process.pid}.")
        self.assertEqual(os.path.basename(os.readlink(f"/proc/{self.process.pid}/exe")),
                         "qemu-system-x86_64")

    def attached(self, name, *options):
        return self.quillbase_run(name, "--attach", self.qmp_path, *options)

    def test_1_banner_names_the_endpoints_in_use(self):
        found = BANNER.fullmatch(self.banner)
        self.assertTrue(found, self.banner)
        serial, port, debugcon = found.group(1), int(found.group(2)), found.group(3)
        self.assertEqual(serial, os.path.join(self.system_dir, "quillbase.serial"))
        self.assertEqual(debugcon, os.path.join(self.system_dir, "debugcon.log"))
        self.assertNotEqual(port, self.taken.getsockname()[1], "a port someone else holds")
        qmp = Qmp(self.qmp_path, timeout=30)
        try:
            vnc = qmp.command("query-vnc")
        finally:
            qmp.close()
        self.assertEqual((vnc["host"], int(vnc["service"])), ("127.0.0.1", port))
        self.assertRegex(rfb_greeting(port), RFB_GREETING)
        self.assertTrue(os.path.exists(serial) and os.path.exists(debugcon))

    def test_2_statuses_of_programs_run_on_the_attached_system(self):
        cases = [
            ("ends.lua", 'print("ended")', 0, b"ended\n", ""),
            ("exits.lua", 'io.write("kept") os.exit(5)', 5, b"kept", ""),
            ("raises.lua", 'io.write("before ") error("Boom")', 1, b"before ", "raises.lua:1: Boom"),
            ("broken.lua", "x = = 1", 1, b"", "broken.lua:1: unexpected symbol near '='"),
        ]
        for name, source, status, stdout, message in cases:
            with self.subTest(name):
                result = self.attached(self.program(name, source))
                stderr = result.stderr.decode(errors="replace")
                self.assertEqual((result.returncode, result.stdout), (status, stdout), stderr)
                self.assertIn(message, stderr)

    def test_3_screenshot_shows_the_screen_after_the_run(self):
        name = self.program("shown.lua", 'print("on the screen")')
        result = self.attached(name, "--screenshot", "shown.png")
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        shot = load_png(os.path.join(self.dir, "shown.png"))
        self.assertEqual((shot.width, shot.height), (1024, 768))
        screen = read_screen(shot)
        self.assertIn("running shown.lua from the serial line", screen.lines)
        self.assertRegex(screen.readout, r"^memory usage: \d+ kilobytes$")

    def test_4_screen_text_reads_the_running_system(self):
        self.assertEqual(self.attached(self.program("read.lua", "print(6 * 7)")).returncode, 0)
        result = subprocess.run([SCREEN_TEXT, "--qmp", self.qmp_path], capture_output=True,
                                timeout=TOOL_SECONDS)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        lines = result.stdout.decode().split("\n")
        self.assertIn("running read.lua from the serial line", lines)
        self.assertRegex(lines[-3], r"^# cursor: \d+ \d+$")
        self.assertRegex(lines[-2], READOUT)
        self.assertEqual(lines[-1], "")

    def test_5_timeout_ends_the_tool_not_the_program(self):
        name = self.program("spins.lua", "while true do end")
        result = self.attached(name, "--timeout", "5")
        self.assertEqual(result.returncode, TIMED_OUT, result.stderr.decode(errors="replace"))
        self.assertIn(b"the program to end", result.stderr)


@unittest.skipUnless(os.path.exists(image_iso("bringup")), "the bring-up image is missing")
class Undriven(ToolCase):
    def test_a_system_that_never_draws_its_first_frame_gives_125(self):
        """The bring-up image boots but runs no userland."""
        name = self.program("any.lua", "print(1)")
        result = self.quillbase_run(name, "--image", "bringup")
        self.assertEqual((result.returncode, result.stdout), (NOT_DRIVEN, b""))
        self.assertIn(b"quillbase-run: ", result.stderr)


class NoSystemThere(ToolCase):
    def test_attaching_where_no_system_serves_gives_125(self):
        name = self.program("any.lua", "print(1)")
        result = self.quillbase_run(name, "--attach", os.path.join(self.dir, "none.qmp"))
        self.assertEqual((result.returncode, result.stdout), (NOT_DRIVEN, b""))
        self.assertIn(b"quillbase-run: ", result.stderr)
        self.assertNotIn(b"Traceback", result.stderr)


@unittest.skipUnless(os.path.exists(ISO), f"{ISO} is missing")
class Kept(ToolCase):
    def test_keep_leaves_the_system_serving_its_screen_until_ctrl_c(self):
        # The first free VNC port is held here, as by a make run beside it:
        # the kept system takes the next one and says which.
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", int(subprocess.check_output([FREE_PORT, str(FIRST_VNC_PORT)]))))
        taken.listen()
        name = self.program("kept.lua", 'print("ran")')
        process = subprocess.Popen([QUILLBASE_RUN, name, "--keep"], cwd=self.dir,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            said = read_line(process.stderr, BOOT_SECONDS + 300, "word that the system is kept")
            self.assertIn("the system keeps running", said)
            port = int(re.search(r"VNC on 127\.0\.0\.1:(\d+)\.", said).group(1))
            self.assertNotEqual(port, taken.getsockname()[1])
            self.assertEqual(read_line(process.stdout, 10, "the program's output"), "ran")
            self.assertRegex(rfb_greeting(port), RFB_GREETING)
            process.send_signal(signal.SIGINT)
            self.assertEqual(process.wait(TOOL_SECONDS), 0)
        finally:
            process.kill()
            process.wait()
            process.stdout.close()
            process.stderr.close()


@unittest.skipUnless(os.path.exists(ISO), f"{ISO} is missing")
class ScreenTextOfAFreshBoot(unittest.TestCase):
    def test_iso_prints_the_first_frame(self):
        result = subprocess.run([SCREEN_TEXT, "--iso", ISO], capture_output=True, timeout=TOOL_SECONDS)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        lines = result.stdout.decode().split("\n")
        self.assertEqual(lines[:3], [NO_DISK_LINE, "> ", "# cursor: 2 2"])
        self.assertRegex(lines[3], READOUT)
        self.assertEqual(lines[4:], [""])


@unittest.skipUnless(os.path.exists(ISO), f"{ISO} is missing")
@unittest.skipIf(ovmf_missing(), ovmf_missing())
class MakeRunUefi(unittest.TestCase):
    """`make run UEFI=1` without a terminal: OVMF's code read-only and a copy
    of its variables beside the ISO, and QMP's quit ends it."""

    def test_firmware_and_quit(self):
        system_dir = tempfile.mkdtemp(prefix="qb-make-run-uefi-")
        self.addCleanup(shutil.rmtree, system_dir, True)
        iso = os.path.join(system_dir, "quillbase.iso")
        os.symlink(os.path.abspath(ISO), iso)
        qmp_path = os.path.join(system_dir, "quillbase.qmp")
        process = subprocess.Popen(
            [RUN_SH, iso, "--uefi"], env=headless_environment(), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            read_line(process.stdout, BOOT_SECONDS, "banner")
            wait_until(lambda: os.path.exists(qmp_path), BOOT_SECONDS, "the QMP socket")
            qmp = Qmp(qmp_path, timeout=30)
            try:
                flash = {(device["inserted"]["file"], device["inserted"]["ro"])
                         for device in qmp.command("query-block") if device["device"].startswith("pflash")}
                qmp.command("quit")
            finally:
                qmp.close()
            self.assertEqual(flash, {(OVMF_CODE, True), (os.path.join(system_dir, "ovmf_vars.fd"), False)})
            self.assertEqual(process.wait(timeout=BOOT_SECONDS), 0)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            process.stdout.close()


if __name__ == "__main__":
    unittest.main()
