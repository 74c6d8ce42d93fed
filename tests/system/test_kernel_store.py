"""The store on QEMU's two buses, as a person meets it: an empty scratch
disk is formatted at the first boot, a table made in the store is there
after a reboot, and the host's SQLite reads the image as that database. A
disk that holds something else is refused in one line and left as it was;
without a disk, the console says that files live in memory."""

import os
import shutil
import sqlite3
import tempfile
import unittest

from harness import Machine
from harness.booted_case import image_missing
from harness.disks import MIB, drive_args, scratch_image
from harness.lua_runner import Booted, run_lua, wait_ready
from promises import NO_DISK_LINE, PROMPT

RUN_SECONDS = 120
FORMATTED = "store: the empty disk is formatted as the store"
FOREIGN = "store: the disk holds something other than a store; it is left untouched, and files live in memory"

WRITE = """
local db = assert(store_open())
assert(db:exec("CREATE TABLE kept (v TEXT)") == 0)
assert(db:exec("INSERT INTO kept VALUES ('written before the reboot')") == 0)
db:close()
print("written")
"""
READ = """
local db = assert(store_open())
for row in db:nrows("SELECT v FROM kept") do
  print(row.v)
end
for row in db:nrows("PRAGMA integrity_check") do
  print(row.integrity_check)
end
db:close()
"""
REFUSED = """
print(store_open())
"""


def boot(bus, image, program):
    """Boots with `image` on `bus` (no drive when image is None), runs
    `program`; gives what the serial line showed before it, and its output."""
    drive = [] if image is None else drive_args(image, bus)
    with Machine(lifetime=RUN_SECONDS + 300, qemu_args=drive) as machine:
        target = Booted(machine)
        wait_ready(target)
        # The first frame can come before the serial line has carried the
        # lines printed at start; the prompt comes after them.
        machine.serial.wait_for(PROMPT.encode(), 0, timeout=RUN_SECONDS)
        start = machine.serial.received.decode(errors="replace")
        stdout, status, message = run_lua(target, program, "store.lua", RUN_SECONDS)
    if (status, message) != (0, ""):
        raise AssertionError(f"the program failed: {status} {message}")
    return start.splitlines(), stdout.decode()


class StoreOnABus:
    bus = None

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="qb-store-")
        self.image = os.path.join(self.directory, "disk.img")

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def test_a_table_made_in_the_store_is_there_after_a_reboot(self):
        scratch_image(self.directory, 4 * MIB)
        start, output = boot(self.bus, self.image, WRITE)
        self.assertIn(FORMATTED, start)
        self.assertEqual(output, "written\n")
        start, output = boot(self.bus, self.image, READ)
        self.assertNotIn(FORMATTED, start)
        self.assertEqual(output, "written before the reboot\nok\n")
        self.assertEqual(os.path.getsize(self.image), 4 * MIB)
        host = sqlite3.connect(f"file:{self.image}?mode=ro", uri=True)
        try:
            self.assertEqual(host.execute("SELECT v FROM kept").fetchall(),
                             [("written before the reboot",)])
            self.assertEqual(host.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        finally:
            host.close()

    def test_a_disk_of_random_bytes_is_refused_and_left_as_it_was(self):
        contents = os.urandom(MIB)
        with open(self.image, "wb") as f:
            f.write(contents)
        start, output = boot(self.bus, self.image, REFUSED)
        self.assertIn(FOREIGN, start)
        self.assertEqual(output, f"nil\t{FOREIGN}\n")
        with open(self.image, "rb") as f:
            self.assertEqual(f.read(), contents)


@unittest.skipIf(image_missing(), image_missing())
class StoreOnVirtio(StoreOnABus, unittest.TestCase):
    bus = "virtio"


@unittest.skipIf(image_missing(), image_missing())
class StoreOnIde(StoreOnABus, unittest.TestCase):
    bus = "ide"


@unittest.skipIf(image_missing(), image_missing())
class NoDisk(unittest.TestCase):
    def test_the_console_says_files_live_in_memory(self):
        start, output = boot(None, None, REFUSED)
        self.assertEqual([line for line in start if line.startswith("store:")], [NO_DISK_LINE])
        self.assertEqual(output, f"nil\t{NO_DISK_LINE}\n")


if __name__ == "__main__":
    unittest.main()
