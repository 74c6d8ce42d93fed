"""quillbase-disk and the system share a disk image both ways, on virtio
and on IDE: files the tool puts are the system's files byte for byte,
binary and empty ones among them, and files the system writes come out of
the tool the same; while the system runs, the tool refuses the image it
holds open."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Machine
from harness.booted_case import image_missing
from harness.lua_runner import Booted, run_lua, wait_ready
from harness.paths import source_dir

TOOL = os.path.join(source_dir(), "tools", "quillbase-disk")
MIB = 1 << 20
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
write("/out/every-byte-backwards.bin", string.rep(every_byte:reverse(), 40) .. "\\r\\n\\0")
write("/out/empty", "")
write("/out/copy.bin", read("/in/every-byte.bin"))
print("written")
"""

GUEST_EXPECTED = "".join(f"{path}\ttrue\n" for path in PUT) + "module\t42\nwritten\n"


def tool(image, *arguments):
    done = subprocess.run([TOOL, image, *arguments], capture_output=True, timeout=120)
    return done.returncode, done.stdout, done.stderr.decode()


@unittest.skipIf(image_missing(), image_missing())
class DiskToolWithTheSystem(unittest.TestCase):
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
        for bus in ("virtio", "ide"):
            with self.subTest(bus):
                self.cross(bus)

    def cross(self, bus):
        with open(self.image, "wb") as f:
            f.truncate(8 * MIB)
        for directory in ("/in", "/in/deep", "/out"):
            self.ok("mkdir", directory)
        local = os.path.join(self.directory, "local")
        for path, (data, _) in PUT.items():
            with open(local, "wb") as f:
                f.write(data)
            self.ok("put", local, path)

        drive = ["-drive", f"file={self.image},if={bus},format=raw,index=0"]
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
        self.ok("check")


if __name__ == "__main__":
    unittest.main()
