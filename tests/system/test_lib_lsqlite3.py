"""The SQLite binding on the real system against the host build: one Lua
program (fixtures/lsqlite3_program.lua) that streams rows, interrupts a
query from its progress handler, fires every hook and backs a database up
into a file and out of it, run on the kernel through quillbase-run's runner
and by the host build's runner (tests/host/lsqlite3_run.cpp) in an empty
working directory. Both outputs must be the same, line for line."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness.booted_case import boot_and_run, image_missing
from harness.paths import build_dir

NAME = "lsqlite3_program.lua"
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", NAME)
HOST_RUNNER = os.path.join(build_dir(), "tests", "host", "lsqlite3_run")
RUN_SECONDS = 600
HOST_SECONDS = 120


def runner_missing():
    return None if os.path.exists(HOST_RUNNER) else f"{HOST_RUNNER} is not built"


def run_on_host():
    """Runs the fixture under its own name, as the kernel names it."""
    with tempfile.TemporaryDirectory() as empty:
        shutil.copy(FIXTURE, os.path.join(empty, NAME))
        result = subprocess.run([HOST_RUNNER, NAME], cwd=empty, capture_output=True,
                                stdin=subprocess.DEVNULL, timeout=HOST_SECONDS)
        left = sorted(set(os.listdir(empty)) - {NAME})
    return result, left


@unittest.skipIf(image_missing() or runner_missing(), image_missing() or runner_missing())
class BindingAgainstHost(unittest.TestCase):
    def test_output_matches_the_host_build(self):
        host, left = run_on_host()
        self.assertEqual((host.returncode, host.stderr, left), (0, b"", []))
        stdout, status, message = boot_and_run(FIXTURE, NAME, RUN_SECONDS)
        self.assertEqual((status, message), (0, ""))
        self.maxDiff = None
        self.assertEqual(stdout.decode("latin-1").splitlines(),
                         host.stdout.decode("latin-1").splitlines())


if __name__ == "__main__":
    unittest.main()
