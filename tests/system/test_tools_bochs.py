"""make bochs: tools/bochs.sh boots the ISO under Bochs, headless, with
its debugger driven by a command file. GRUB must set the same 32-bit VBE
mode as under QEMU, so that the system draws its first frame, and every
debug_break must stop in Bochs's debugger (a magic breakpoint) and go on.

Each run is bounded by a time breakpoint, which Bochs counts in guest
instructions."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

from harness import Elf, image_elf, image_iso, source_dir, wait_until

BOCHS = os.path.join(source_dir(), "tools", "bochs.sh")
# Bochs reaches the first frame within about 400 million instructions.
INSTRUCTION_BOUND = 3_000_000_000
# Only against a wedged Bochs or X server; the bound above ends every run.
WALL_LIMIT_SECONDS = 600
# How long a Ctrl+C is given to show a stop before the next is sent.
CTRL_C_INTERVAL_SECONDS = 2
STOP = re.compile(r"\((\d)\) (Magic breakpoint|Breakpoint \d+, .*|Caught time breakpoint)\n"
                  r"Next at t=\d+\n\(\d\) \[0x([0-9a-f]+)\]")


def run_bochs(iso, commands):
    """Bochs's output, its log and the stops (kind, address) of one run."""
    with tempfile.TemporaryDirectory() as work:
        script = os.path.join(work, "commands")
        with open(script, "w") as f:
            f.write("\n".join(commands + ["quit"]) + "\n")
        log = os.path.join(work, "bochs.log")
        process = subprocess.Popen(
            [BOCHS, "--headless", "--commands", script, "--log", log, iso],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        try:
            output, _ = process.communicate(timeout=WALL_LIMIT_SECONDS)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        with open(log, errors="replace") as f:
            log_text = f.read()
    output = output.decode(errors="replace")
    stops = [(kind.split(",")[0], int(address, 16)) for _, kind, address in STOP.findall(output)]
    return output, log_text, stops


class Interactive:
    """Bochs under bochs.sh as a person runs it: commands typed on its
    standard input, Ctrl+C sent to its whole process group, as a terminal
    sends it to the foreground job."""

    def __init__(self, iso, work):
        script = os.path.join(work, "commands")
        with open(script, "w") as f:
            f.write("c\n")
        self.process = subprocess.Popen(
            [BOCHS, "--headless", "--commands", script, "--log", os.path.join(work, "bochs.log"), iso],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True, bufsize=0)
        self.output = b""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while chunk := os.read(self.process.stdout.fileno(), 4096):
            self.output += chunk

    def text(self):
        return self.output.decode(errors="replace")

    def stops(self):
        return self.text().count("Next at t=")

    def wait_for_the_debugger(self):
        """Bochs stops before the first instruction; by then the wrapper
        has long set its handling of Ctrl+C."""
        wait_until(lambda: self.stops() or self.process.poll() is not None, WALL_LIMIT_SECONDS,
                   "Bochs's first stop")

    def interrupt_until_stopped(self):
        """Ctrl+C, again while Bochs has not yet taken one (it may still be
        starting its run), until the debugger reports a stop."""
        before = self.stops()

        def stopped():
            if self.stops() > before or self.process.poll() is not None:
                return True
            os.killpg(self.process.pid, signal.SIGINT)
            return False
        wait_until(stopped, WALL_LIMIT_SECONDS, "a stop at Ctrl+C", interval=CTRL_C_INTERVAL_SECONDS)

    def type(self, line):
        if self.process.poll() is not None:
            raise AssertionError(f"Bochs ended before {line!r}: {self.text()[-2000:]}")
        self.process.stdin.write(line.encode() + b"\n")

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self._reader.join()
        self.process.stdin.close()
        self.process.stdout.close()


def inside(symbol, address):
    return symbol.address <= address < symbol.address + symbol.size


@unittest.skipUnless(shutil.which("bochs") and shutil.which("Xvfb"),
                     "Bochs and Xvfb are installed by tools/setup.sh")
class Bochs(unittest.TestCase):
    def test_grub_sets_the_qemu_mode_and_the_first_frame_is_drawn(self):
        elf = Elf(image_elf("quillbase"))
        swap = elf.symbol("_Z12swap_buffersP9lua_State")
        output, log, stops = run_bochs(image_iso("quillbase"), [
            f"sba {INSTRUCTION_BOUND}",
            f"lb {swap.address:#x}",
            "c",
            f"x /2hx {elf.symbol('display_height').address:#x}",
            f"x /1bx {elf.symbol('vbe_mode_info').address + 25:#x}",
        ])
        self.assertEqual(stops[-1:], [("Breakpoint 1", swap.address)], output[-2000:])
        self.assertIn("VBE enabling x 1024, y 768, bpp 32", log)
        # display_height, display_width; BitsPerPixel.
        geometry, bits = [line.split() for line in re.findall(r"<bogus\+\s+\d+>:\s+(.*)", output)]
        self.assertEqual((geometry, bits), (["0x0300", "0x0400"], ["0x20"]))

    def test_ctrl_c_stops_the_guest_at_the_prompt_and_ends_neither_bochs_nor_x(self):
        with tempfile.TemporaryDirectory() as work:
            bochs = Interactive(image_iso("quillbase"), work)
            try:
                bochs.wait_for_the_debugger()
                bochs.interrupt_until_stopped()
                bochs.type("c")
                bochs.interrupt_until_stopped()
                bochs.type("q")
                status = bochs.process.wait(timeout=WALL_LIMIT_SECONDS)
            finally:
                bochs.close()
        self.assertEqual(status, 0, bochs.text()[-2000:])
        self.assertNotIn("X11", bochs.text())

    def test_every_debug_break_stops_in_the_debugger_and_goes_on(self):
        debug_break = Elf(image_elf("bochs_breaks")).symbol("debug_break")
        output, _, stops = run_bochs(image_iso("bochs_breaks"), [
            f"sba {INSTRUCTION_BOUND}", "c", "c", "sb 50000000", "c"])
        self.assertEqual([kind for kind, _ in stops],
                         ["Magic breakpoint", "Magic breakpoint", "Caught time breakpoint"], output[-2000:])
        for _, address in stops[:2]:
            self.assertTrue(inside(debug_break, address), hex(address))
        self.assertIn("went on\n", output)


if __name__ == "__main__":
    unittest.main()
