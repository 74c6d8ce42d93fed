"""quillbase-disk and the system share a disk image both ways, on virtio
and on IDE: files the tool puts are the system's files byte for byte,
binary and empty ones and an SQLite database among them, and files the
system writes, a database too, come out of the tool the same; while the
system runs, the tool refuses the image it holds open. A change the system
left unfinished when QEMU was killed, which the host's stock SQLite reads
half done, the tool rolls back as the system would."""

import os
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

from harness import Machine
from harness.booted_case import image_missing
from harness.disks import MIB, drive_args, scratch_image
from harness.lua_runner import Booted, run_lua, wait_ready
from harness.paths import source_dir

TOOL = os.path.join(source_dir(), "tools", "quillbase-disk")
RUN_SECONDS = 240
CHUNK = 4096 - 64  # a stored file's chunk, as userland/stored_files.lua cuts it

# Files the tool puts, and the same bytes as the guest makes them.
PUT = {
    "/in/every-byte.bin": (bytes(range(256)) * (3 * CHUNK // 256) + b"\0\xff tail",
                           'string.rep(every_byte, 47) .. "\\0\\255 tail"'),
    "/in/empty": (b"", '""'),
    "/in/deep/module.lua": (b"return { answer = 42 }\n", '"return { answer = 42 }\\n"'),
}
# Files the guest writes, and the same bytes as the host makes them.
WRITTEN = {
    "/out/every-byte-backwards.bin": bytes(range(255, -1, -1)) * 40 + b"\r\n\0",
    "/out/empty": b"",
    "/out/copy.bin": PUT["/in/every-byte.bin"][0],
}

GUEST = """
local bytes = {}
for i = 0, 255 do
  bytes[#bytes + 1] = string.char(i)
end
local every_byte = table.concat(bytes)
local function read(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("*a")
  f:close()
  return data
end
local function write(path, data)
  local f = assert(io.open(path, "wb"))
  f:write(data)
  assert(f:close())
end
""" + "".join(
    f'print("{path}", read("{path}") == {lua})\n' for path, (_, lua) in PUT.items()) + """
print("module", dofile("/in/deep/module.lua").answer)
local sqlite3 = require("lsqlite3")
local host_db = assert(sqlite3.open("/in/host.db"))
for row in host_db:nrows("SELECT v FROM t") do
  print("host row", row.v)
end
host_db:close()
local guest_db = assert(sqlite3.open("/out/guest.db"))
assert(guest_db:exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('from the guest')") == sqlite3.OK)
guest_db:close()
write("/out/every-byte-backwards.bin", string.rep(every_byte:reverse(), 40) .. "\\r\\n\\0")
write("/out/empty", "")
write("/out/copy.bin", read("/in/every-byte.bin"))
print("written")
"""

GUEST_EXPECTED = ("".join(f"{path}\ttrue\n" for path in PUT)
                  + "module\t42\nhost row\tfrom the host\nwritten\n")


# A change of the store's tree that the system never commits: its pages
# reach the disk before the end (the cache holds two), and QEMU is then
# killed with the change open.
UNFINISHED = """
local store = assert(store_open())
assert(store:exec("PRAGMA cache_size = 2; BEGIN; UPDATE chunks SET data = zeroblob(length(data))") == 0,
       store:errmsg())
debug.getregistry().unfinished = store
print("spilled")
"""


def stock_sqlite_chunks(image):
    """The chunks of the tree as the host's stock SQLite reads the image,
    blind to the store's journal."""
    host = sqlite3.connect(f"file:{image}?mode=ro", uri=True)
    try:
        return b"".join(row[0] for row in host.execute("SELECT data FROM chunks ORDER BY node, number"))
    finally:
        host.close()


def tool(image, *arguments):
    done = subprocess.run([TOOL, image, *arguments], capture_output=True, timeout=120)
    return done.returncode, done.stdout, done.stderr.decode()


class DiskToolWithTheSystem:
    bus = None

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="qb-disk-tool-")
        self.image = os.path.join(self.directory, "disk.img")

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def ok(self, *arguments):
        status, out, err = tool(self.image, *arguments)
        self.assertEqual((status, err), (0, ""), arguments)
        return out

    def test_files_cross_between_the_tool_and_the_system_byte_for_byte(self):
        scratch_image(self.directory, 8 * MIB)
        for directory in ("/in", "/in/deep", "/out"):
            self.ok("mkdir", directory)
        local = os.path.join(self.directory, "local")
        for path, (data, _) in PUT.items():
            with open(local, "wb") as f:
                f.write(data)
            self.ok("put", local, path)
        database = os.path.join(self.directory, "host.db")
        host = sqlite3.connect(database)
        host.execute("CREATE TABLE t (v TEXT)")
        host.execute("INSERT INTO t VALUES ('from the host')")
        host.commit()
        host.close()
        self.ok("put", database, "/in/host.db")

        drive = drive_args(self.image, self.bus)
        with Machine(lifetime=RUN_SECONDS + 300, qemu_args=drive) as machine:
            target = Booted(machine)
            wait_ready(target)
            status, out, err = tool(self.image, "ls")
            self.assertEqual((status, out), (1, b""))
            self.assertIn("in use by a running system", err)
            stdout, status, message = run_lua(target, GUEST, "disk.lua", RUN_SECONDS)
        self.assertEqual((status, message), (0, ""), stdout.decode())
        self.assertEqual(stdout.decode(), GUEST_EXPECTED)

        for path, data in WRITTEN.items():
            with self.subTest(path):
                self.assertEqual(self.ok("get", path), data)
        guest_database = os.path.join(self.directory, "guest.db")
        self.ok("get", "/out/guest.db", guest_database)
        host = sqlite3.connect(guest_database)
        try:
            self.assertEqual(host.execute("SELECT v FROM t").fetchall(), [("from the guest",)])
            self.assertEqual(host.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        finally:
            host.close()
        self.ok("check")


@unittest.skipIf(image_missing(), image_missing())
class DiskToolOnVirtio(DiskToolWithTheSystem, unittest.TestCase):
    bus = "virtio"

    def test_a_change_the_system_left_unfinished_is_rolled_back_by_the_tool(self):
        scratch_image(self.directory, 8 * MIB)
        kept = PUT["/in/every-byte.bin"][0] * 4
        local = os.path.join(self.directory, "kept")
        with open(local, "wb") as f:
            f.write(kept)
        self.ok("put", local, "/kept.bin")

        drive = drive_args(self.image, "virtio")
        with Machine(lifetime=RUN_SECONDS + 300, qemu_args=drive) as machine:
            target = Booted(machine)
            wait_ready(target)
            stdout, status, message = run_lua(target, UNFINISHED, "unfinished.lua", RUN_SECONDS)
            self.assertEqual((stdout, status, message), (b"spilled\n", 0, ""))
        self.assertNotEqual(stock_sqlite_chunks(self.image), kept,
                            "the unfinished change is on the image, its journal hot")

        self.assertEqual(self.ok("get", "/kept.bin"), kept)
        self.ok("check")
        self.assertEqual(stock_sqlite_chunks(self.image), kept, "rolled back on the image itself")


@unittest.skipIf(image_missing(), image_missing())
class DiskToolOnIde(DiskToolWithTheSystem, unittest.TestCase):
    bus = "ide"


if __name__ == "__main__":
    unittest.main()
