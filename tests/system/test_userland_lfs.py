"""lfs and programs from the files on the real system, on one boot.

lfs on a file of /tmp (fixtures/lfs_files.lua) against Debian's lua5.2 with
its lua-filesystem, line by line, as test_userland_io_reference.py compares
io and os: every line the same but those in ALLOWED. Directories are not
yet among the system's files, so only a file's side of lfs is here.

Then a module written to /lib found by require, dofile, loadfile and
io.lines on the files, and a missing module's message, which must read as
lua5.2's with the system's search path."""

import os
import subprocess
import tempfile
import unittest

from harness import reference
from harness.booted_case import BootedCase, image_missing
from harness.lua_runner import run_lua

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
PROGRAM_SECONDS = 120
# The search path the system gives require, for the reference to use too.
MODULE_PATH = "/lib/?.lua;/lib/?/init.lua;./?.lua"
SYSTEM_UMASK = 0o022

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


def label(line):
    return line.partition(":")[0]


@unittest.skipIf(image_missing() or reference_lfs_missing(), image_missing() or reference_lfs_missing())
class LfsAndProgramsFromFiles(BootedCase):
    lifetime = 900

    def test_lfs_on_a_file_matches_the_reference(self):
        source = fixture("lfs_files.lua")
        # A new file's permissions are the umask's: the system's are those
        # of the usual 022.
        umask = os.umask(SYSTEM_UMASK)
        try:
            expected = reference.run_source(source, "lfs_files.lua")
        finally:
            os.umask(umask)
        self.assertEqual((expected.status, expected.message), (0, ""))
        stdout, status, message = run_lua(self.target, source, "lfs_files.lua", PROGRAM_SECONDS)
        self.assertEqual((status, message), (0, ""))

        system_lines = stdout.decode("latin-1").splitlines()
        reference_lines = expected.stdout.decode("latin-1").splitlines()
        self.assertEqual([label(line) for line in system_lines],
                         [label(line) for line in reference_lines])
        for at, (mine, theirs) in enumerate(zip(system_lines, reference_lines)):
            case = label(mine)
            if case in ALLOWED:
                reason, reference_pattern, system_pattern = ALLOWED[case]
                with self.subTest(case, reason=reason):
                    self.assertRegex(theirs, f"^{reference_pattern}$")
                    self.assertRegex(mine, f"^{system_pattern}$")
                system_lines[at] = reference_lines[at] = f"{case}: (allowed to differ)"
        self.maxDiff = None
        self.assertEqual(system_lines, reference_lines)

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


if __name__ == "__main__":
    unittest.main()
