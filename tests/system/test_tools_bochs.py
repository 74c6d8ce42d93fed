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
import unittest

from harness import Elf, image_elf, image_iso, source_dir

BOCHS = os.path.join(source_dir(), "tools", "bochs.sh")
# Bochs reaches the first frame within about 400 million instructions.
INSTRUCTION_BOUND = 3_000_000_000
# Only against a wedged Bochs or X server; the bound above ends every run.
WALL_LIMIT_SECONDS = 600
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
