"""Files on the disk, as a program meets them: files in nested
directories, a module and an SQLite database with one committed and one
unfinished transaction are there after a reboot, on virtio and on IDE,
while /tmp starts empty; the host's SQLite finds the same bytes in the
store's tree. A full disk answers "No space left on device" at close,
keeps the earlier files whole, and has room again once a file is removed.

The directories are made with lfs.mkdir, as a user makes them."""

import os
import shutil
import sqlite3
import tempfile
import unittest

from harness.booted_case import boot_and_run_source, image_missing
from harness.disks import MIB, drive_args, scratch_image

RUN_SECONDS = 240

MAKE_DIRECTORIES = """
local lfs = require("lfs")
assert(lfs.mkdir("/lib"))
assert(lfs.mkdir("/lib/deep"))
assert(lfs.mkdir("/old"))
"""

WRITE = MAKE_DIRECTORIES + """
local f = assert(io.open("/lib/deep/greeting.lua", "w"))
f:write("return { text = 'kept across a reboot' }\\n")
assert(f:close())
f = assert(io.open("/old/notes.txt", "w"))
f:write("first line\\n", "second line\\n")
assert(f:close())
f = assert(io.open("/doomed.txt", "w"))
f:write("to be removed")
assert(f:close())
assert(os.remove("/doomed.txt"))
f = assert(io.open("/draft.txt", "w"))
f:write("renamed")
assert(f:close())
assert(os.rename("/draft.txt", "/final.txt"))
assert(os.rename("/old", "/archive"))
local temporary = os.tmpname()
assert(temporary:sub(1, 5) == "/tmp/", temporary)
f = assert(io.open(temporary, "w"))
f:write("gone at the reboot")
assert(f:close())
local _, crossing = os.rename(temporary, "/escaped")
print(crossing)
f = assert(io.open("/temporary-name.txt", "w"))
f:write(temporary)
assert(f:close())

local sqlite3 = require("lsqlite3")
local db = assert(sqlite3.open("/data.db"))
assert(db:exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('committed')") == 0)
-- A transaction larger than the page cache, so that its pages reach the
-- file before it ends; it never ends, and the connection stays open.
assert(db:exec("PRAGMA cache_size = 2; BEGIN") == 0)
for i = 1, 200 do
  assert(db:exec("INSERT INTO t VALUES ('" .. string.rep("u", 500) .. "')") == 0)
end
debug.getregistry().unfinished = db
print("written")
"""

READ = """
print(dofile("/lib/deep/greeting.lua").text)
for line in io.lines("/archive/notes.txt") do
  print(line)
end
print(io.open("/final.txt"):read("*a"))
print(io.open("/draft.txt"), io.open("/doomed.txt") == nil, io.open("/old/notes.txt") == nil)
local temporary = io.open("/temporary-name.txt"):read("*a")
print(temporary:sub(1, 5), io.open(temporary) == nil, io.open("/escaped") == nil)
print((select(2, os.remove("/archive"))))
assert(os.remove("/archive/notes.txt"))
print(os.remove("/archive"), io.open("/archive/notes.txt") == nil)
local sqlite3 = require("lsqlite3")
local db = assert(sqlite3.open("/data.db"))
for row in db:nrows("SELECT count(*) AS n, min(v) AS v FROM t") do
  print(row.n, row.v)
end
for row in db:nrows("PRAGMA integrity_check") do
  print(row.integrity_check)
end
db:close()
"""

READ_EXPECTED = (
    "kept across a reboot\n"
    "first line\n"
    "second line\n"
    "renamed\n"
    "nil\ttrue\ttrue\n"
    "/tmp/\ttrue\ttrue\n"
    "/archive: Directory not empty\n"
    "true\ttrue\n"
    "1\tcommitted\n"
    "ok\n"
)

FILL = """
local early = assert(io.open("/early.txt", "w"))
early:write("written before the disk filled")
assert(early:close())
local block = string.rep("x", 100000)
local count, failure = 0
repeat
  count = count + 1
  local f = assert(io.open("/fill" .. count, "w"))
  f:write(block)
  local ok, message = f:close()
  failure = not ok and message
until failure or count == 100
print(count > 2, failure)
print(io.open("/early.txt"):read("*a"))
print(os.remove("/fill1"), os.remove("/fill2"))
local again = assert(io.open("/again.txt", "w"))
again:write(string.rep("y", 100000))
print(again:close())
"""

FILL_EXPECTED = (
    "true\tNo space left on device\n"
    "written before the disk filled\n"
    "true\ttrue\n"
    "true\n"
)

AFTER_FILL = """
print(io.open("/early.txt"):read("*a"))
print(#io.open("/again.txt"):read("*a"))
"""


def boot(bus, image, program):
    """Boots with `image` on `bus`, runs `program`, and gives its output."""
    stdout, status, message = boot_and_run_source(program, "files.lua", RUN_SECONDS,
                                                  drive_args(image, bus))
    if (status, message) != (0, ""):
        raise AssertionError(f"the program failed: {status} {message}\n{stdout.decode()}")
    return stdout.decode()


def stored_file(image, path):
    """The bytes of the file at `path` in the store's tree, read by the
    host's SQLite from the image."""
    host = sqlite3.connect(f"file:{image}?mode=ro", uri=True)
    try:
        node = 1
        for name in path.strip("/").split("/"):
            node, = host.execute("SELECT id FROM nodes WHERE parent = ? AND name = ?",
                                 (node, name)).fetchone()
        size, = host.execute("SELECT size FROM nodes WHERE id = ?", (node,)).fetchone()
        data = b"".join(row[0] for row in host.execute(
            "SELECT data FROM chunks WHERE node = ? ORDER BY number", (node,)))
        return data, size
    finally:
        host.close()


class FilesOnABus:
    bus = None

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="qb-files-")
        self.image = os.path.join(self.directory, "disk.img")

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def test_files_directories_and_a_database_survive_a_reboot(self):
        scratch_image(self.directory, 8 * MIB)
        self.assertEqual(boot(self.bus, self.image, WRITE),
                         "Cross-device link\nwritten\n")
        self.assertEqual(boot(self.bus, self.image, READ), READ_EXPECTED)
        greeting = b"return { text = 'kept across a reboot' }\n"
        self.assertEqual(stored_file(self.image, "/lib/deep/greeting.lua"),
                         (greeting, len(greeting)))


@unittest.skipIf(image_missing(), image_missing())
class FilesOnVirtio(FilesOnABus, unittest.TestCase):
    bus = "virtio"

    def test_a_full_disk_is_no_space_left_and_keeps_earlier_files(self):
        scratch_image(self.directory, 2 * MIB)
        self.assertEqual(boot(self.bus, self.image, FILL), FILL_EXPECTED)
        self.assertEqual(boot(self.bus, self.image, AFTER_FILL),
                         "written before the disk filled\n100000\n")
        host = sqlite3.connect(f"file:{self.image}?mode=ro", uri=True)
        try:
            self.assertEqual(host.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        finally:
            host.close()


@unittest.skipIf(image_missing(), image_missing())
class FilesOnIde(FilesOnABus, unittest.TestCase):
    bus = "ide"


if __name__ == "__main__":
    unittest.main()
