"""The tools with a disk: quillbase-run --disk on either bus creates a
missing image empty and the system keeps a program's table on it from one
run to the next; run.sh --disk (what `make run` passes, DISK chooses, and
DISK=none leaves out) attaches the image as a virtio disk, creating a
missing one."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import image_iso, source_dir, wait_until
from harness.disks import BUSES, MIB
from harness.qmp import Qmp

RUN_SH = os.path.join(source_dir(), "tools", "run.sh")
QUILLBASE_RUN = os.path.join(source_dir(), "tools", "quillbase-run")
ISO = image_iso("quillbase")
TOOL_SECONDS = 600
BOOT_SECONDS = 120
SECTOR = 512
USAGE = 2

WRITE = """
local db = assert(store_open())
assert(db:exec("CREATE TABLE kept (v TEXT)") == 0, db:errmsg())
assert(db:exec("INSERT INTO kept VALUES ('from the first run')") == 0, db:errmsg())
db:close()
"""
READ = """
local db = assert(store_open())
for v in db:urows("SELECT v FROM kept") do print(v) end
db:close()
"""


def allocated_bytes(path):
    return os.stat(path).st_blocks * SECTOR


def headless_environment():
    return {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}


class ToolDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qb-tools-disk-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def quillbase_run(self, source, *options):
        with open(os.path.join(self.dir, "prog.lua"), "w") as f:
            f.write(source)
        return subprocess.run([QUILLBASE_RUN, *options, "prog.lua"], cwd=self.dir,
                              capture_output=True, timeout=TOOL_SECONDS)


@unittest.skipUnless(os.path.exists(ISO), f"{ISO} is missing")
class QuillbaseRunDisk(ToolDir):
    def test_a_missing_image_is_created_and_keeps_the_store_between_runs(self):
        for bus in BUSES:
            with self.subTest(bus=bus):
                image = f"{bus}.img"
                written = self.quillbase_run(WRITE, "--disk", image, "--disk-bus", bus)
                self.assertEqual(written.returncode, 0, written.stderr.decode(errors="replace"))
                path = os.path.join(self.dir, image)
                self.assertEqual(os.path.getsize(path), 64 * MIB)
                self.assertLess(allocated_bytes(path), 8 * MIB, "sparse")
                read = self.quillbase_run(READ, "--disk", image, "--disk-bus", bus)
                self.assertEqual((read.stdout, read.returncode), (b"from the first run\n", 0),
                                 read.stderr.decode(errors="replace"))

    def test_refusals(self):
        cases = [
            (("--disk", "x.img", "--attach", "build/quillbase.qmp"), b"has its disk already"),
            (("--disk", "x.img", "--disk-bus", "scsi"), b"invalid choice"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                result = self.quillbase_run("print(1)", *options)
                self.assertEqual(result.returncode, USAGE)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "x.img")))


@unittest.skipUnless(os.path.exists(ISO), f"{ISO} is missing")
class RunShDisk(ToolDir):
    def test_a_missing_image_is_created_and_attached_on_virtio(self):
        os.symlink(os.path.abspath(ISO), os.path.join(self.dir, "quillbase.iso"))
        image = os.path.join(self.dir, "disk.img")
        process = subprocess.Popen(
            [RUN_SH, os.path.join(self.dir, "quillbase.iso"), "--disk", image],
            env=headless_environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, start_new_session=True)
        try:
            qmp_path = os.path.join(self.dir, "quillbase.qmp")
            wait_until(lambda: os.path.exists(qmp_path), BOOT_SECONDS, "the QMP socket")
            qmp = Qmp(qmp_path, timeout=30)
            try:
                drives = [device["inserted"]["file"] for device in qmp.command("query-block")
                          if device.get("inserted") and device["device"].startswith("virtio")]
                qmp.command("quit")
            finally:
                qmp.close()
            self.assertEqual(process.wait(timeout=BOOT_SECONDS), 0)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            output = process.stdout.read().decode(errors="replace")
            process.stdout.close()
        self.assertEqual(drives, [image])
        self.assertIn(f"run: {image} created, empty (256M, sparse)", output)
        self.assertEqual(os.path.getsize(image), 256 * MIB)
        self.assertLess(allocated_bytes(image), 8 * MIB, "sparse")


class MakeRunDisk(unittest.TestCase):
    """What make run hands run.sh, as make prints it without running it."""

    def test_disk_chooses_the_image_or_none(self):
        cases = [((), "--disk build/disk.img"), (("DISK=/images/mine.img",), "--disk /images/mine.img"),
                 (("DISK=none",), None)]
        for variables, expected in cases:
            with self.subTest(variables=variables):
                printed = subprocess.run(["make", "-s", "-n", "-C", source_dir(), "run", *variables],
                                         capture_output=True, text=True, timeout=60, check=True).stdout
                command = " ".join(printed[printed.index("tools/run.sh"):].replace("\\\n", " ").split())
                if expected is None:
                    self.assertNotIn("--disk", command)
                else:
                    self.assertIn(expected, command)


if __name__ == "__main__":
    unittest.main()
