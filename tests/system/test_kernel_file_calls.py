"""A program owns every global name the system's bridge ever called:
fixtures/owns_every_name.lua defines open, read, write, lseek, close,
stat, unlink, rename and ftruncate as its own functions, then prints and
uses io, os and a file SQLite database. On the kernel it prints exactly
what the host build of the same Lua and binding prints
(tests/host/lsqlite3_run), and, but for the SQLite lines that Debian's
lua5.2 cannot make without the binding, exactly what lua5.2 prints."""

import os
import tempfile
import unittest

from harness import host_build, reference
from harness.booted_case import boot_and_run, image_missing

NAME = "owns_every_name.lua"
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", NAME)
RUN_SECONDS = 300
SQLITE_LINE = "sqlite "


def missing():
    return host_build.missing() or image_missing() or reference.missing()


def lines(output):
    return output.decode("latin-1").splitlines()


@unittest.skipIf(missing(), missing())
class ProgramOwnsEveryName(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stdout, cls.status, cls.message = boot_and_run(FIXTURE, NAME, RUN_SECONDS)

    def test_runs_to_its_end(self):
        self.assertEqual((self.status, self.message), (0, ""))

    def test_output_matches_the_host_build_with_the_binding(self):
        host, left = host_build.run_fixture(FIXTURE, NAME)
        self.assertEqual((host.returncode, host.stderr, left), (0, b"", []))
        self.maxDiff = None
        self.assertEqual(lines(self.stdout), lines(host.stdout))

    def test_output_matches_lua52_but_for_the_binding(self):
        with tempfile.TemporaryDirectory() as empty:
            expected = reference.run_file(FIXTURE, cwd=empty)
        self.assertEqual((expected.status, expected.message), (0, ""))
        mine = [line for line in lines(self.stdout) if not line.startswith(SQLITE_LINE)]
        self.assertGreater(len(lines(self.stdout)), len(mine), "the SQLite lines are there")
        self.maxDiff = None
        self.assertEqual(mine, lines(expected.stdout))


if __name__ == "__main__":
    unittest.main()
