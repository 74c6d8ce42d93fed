"""lfs and programs from the files on the real system, on one boot.

lfs on a file of /tmp (fixtures/lfs_files.lua) and on directories
(fixtures/lfs_directories.lua: mkdir, rmdir, dir, chdir and currentdir,
their failures, a directory's attributes) against Debian's lua5.2 with its
lua-filesystem, line by line, as test_userland_io_reference.py compares io
and os: every line the same but those in ALLOWED. The directories' cases
run in /tmp, and once more on a scratch disk, in the store's tree.

Then a module written to /lib found by require, dofile, loadfile and
io.lines on the files, and a missing module's message, which must read as
lua5.2's with the system's search path."""

import os
import subprocess
import tempfile
import unittest

from harness import Machine, reference
from harness.booted_case import BootedCase, image_missing
from harness.disks import MIB, drive_args, scratch_image
from harness.lua_runner import Booted, run_lua, wait_ready

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
PROGRAM_SECONDS = 120
# The search path the system gives require, for the reference to use too.
MODULE_PATH = "/lib/?.lua;/lib/?/init.lua;./?.lua"
SYSTEM_UMASK = 0o022
DISK_BYTES = 4 * MIB

# Case label -> (why the system differs, the reference's line, the system's
# line), as regular expressions that the whole line must match.
ALLOWED = {
    "blocks": ("the system counts the 512-byte units of a file's size, the host's file system whole blocks",
               r"blocks: \d+", r"blocks: 1"),
    "touch read": ("the system's files keep only the modification time, which access reads as",
                   r"touch read: 1000 2000", r"touch read: 2000 2000"),
}


def reference_lfs_missing():
    """Why the reference has no lfs, or None."""
    if reference.missing():
        return reference.missing()
    probe = subprocess.run([reference.REFERENCE_LUA, "-e", 'require "lfs"'], capture_output=True)
    return None if probe.returncode == 0 else "lua-filesystem is not installed (tools/setup.sh)"


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return f.read()


def assert_matches_reference(case, target, name, args=()):
    """The fixture `name` gives the same lines on `target`, run with
    `args`, as on the reference in /tmp, but those in ALLOWED."""
    source = fixture(name)
    # A new file's permissions are the umask's: the system's are those
    # of the usual 022.
    umask = os.umask(SYSTEM_UMASK)
    try:
        expected = reference.run_source(source, name)
    finally:
        os.umask(umask)
    case.assertEqual((expected.status, expected.message), (0, ""))
    stdout, status, message = run_lua(target, source, name, PROGRAM_SECONDS, args)
    case.assertEqual((status, message), (0, ""), stdout)

    reference.assert_same_lines(case, stdout, expected.stdout, ALLOWED)


@unittest.skipIf(image_missing() or reference_lfs_missing(), image_missing() or reference_lfs_missing())
class LfsAndProgramsFromFiles(BootedCase):
    lifetime = 900

    def test_lfs_on_a_file_matches_the_reference(self):
        assert_matches_reference(self, self.target, "lfs_files.lua")

    def test_lfs_on_directories_in_tmp_matches_the_reference(self):
        assert_matches_reference(self, self.target, "lfs_directories.lua")

    def test_programs_and_modules_from_the_files(self):
        stdout, status, message = run_lua(self.target, fixture("programs_from_files.lua"),
                                          "programs_from_files.lua", PROGRAM_SECONDS)
        self.assertEqual((status, message), (0, ""))
        with tempfile.TemporaryDirectory() as empty:
            missing = subprocess.run(
                [reference.REFERENCE_LUA, "-e", 'print(select(2, pcall(require, "fon")))'],
                cwd=empty, capture_output=True, text=True,
                env={**os.environ, "LUA_PATH_5_2": MODULE_PATH, "LUA_CPATH_5_2": ""})
        self.assertEqual(stdout.decode("latin-1").replace("\r\n", "\n"),
                         "require\t42\tfrom_lib\ttrue\n"
                         "require init\tfrom_lib_dir\n"
                         "loadfile\t5\ttwo\n"
                         "dofile\t0\ttwo\n"
                         "loadfile missing\tnil\tcannot open /tmp/nothing.lua: No such file or directory\n"
                         "io.lines\t2\treturn (a or 0) + (b or 0), 'two'\n"
                         "require again\ttrue\tfunction\n"
                         "missing\t" + missing.stdout)


@unittest.skipIf(image_missing() or reference_lfs_missing(), image_missing() or reference_lfs_missing())
class LfsOnADisk(unittest.TestCase):
    def test_lfs_on_directories_on_the_disk_matches_the_reference(self):
        with tempfile.TemporaryDirectory() as directory:
            image = scratch_image(directory, DISK_BYTES)
            with Machine(lifetime=PROGRAM_SECONDS + 300, qemu_args=drive_args(image, "virtio")) as machine:
                target = Booted(machine)
                wait_ready(target)
                # The disk's root, where the store keeps the tree.
                assert_matches_reference(self, target, "lfs_directories.lua", ("",))


if __name__ == "__main__":
    unittest.main()
