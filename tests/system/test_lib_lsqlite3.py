"""The SQLite binding on the real system against the host build: one Lua
program (fixtures/lsqlite3_program.lua) that streams rows, interrupts a
query from its progress handler, fires every hook and backs a database up
into a file and out of it, run on the kernel through quillbase-run's runner
and by the host build's runner (tests/host/lsqlite3_run.cpp) in an empty
working directory. Both outputs must be the same, line for line."""

import os
import unittest

from harness import host_build
from harness.booted_case import boot_and_run, image_missing

NAME = "lsqlite3_program.lua"
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", NAME)
RUN_SECONDS = 600


@unittest.skipIf(image_missing() or host_build.missing(), image_missing() or host_build.missing())
class BindingAgainstHost(unittest.TestCase):
    def test_output_matches_the_host_build(self):
        host, left = host_build.run_fixture(FIXTURE, NAME)
        self.assertEqual((host.returncode, host.stderr, left), (0, b"", []))
        stdout, status, message = boot_and_run(FIXTURE, NAME, RUN_SECONDS)
        self.assertEqual((status, message), (0, ""))
        self.maxDiff = None
        self.assertEqual(stdout.decode("latin-1").splitlines(),
                         host.stdout.decode("latin-1").splitlines())


if __name__ == "__main__":
    unittest.main()
