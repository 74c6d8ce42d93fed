"""Lua's io and os libraries on the real system against Debian's lua5.2: one
file of cases (fixtures/io_os_cases.lua), run by the reference interpreter
in an empty working directory and on the kernel through quillbase-run's
runner, compared line by line. Every line must be the same but those listed
in ALLOWED, and those must differ as listed.

Then programs one after another on one system, each also run by the
reference in a fresh directory: one that wrecks the environment, one that
must find it standard again, and one about a program's top level."""

import os
import tempfile
import unittest

from harness import reference
from harness.booted_case import BootedCase, boot_and_run, image_missing
from harness.lua_runner import run_lua

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
FIXTURE = os.path.join(FIXTURES, "io_os_cases.lua")
# In this order, on one system.
PROGRAMS = ("wreck_environment.lua", "after_wreck.lua", "main_chunk.lua")
PROGRAM_SECONDS = 120
RUN_SECONDS = 600
# The system has no time zone: its local time is UTC, so the reference
# runs in UTC too.
REFERENCE_ENV = {"TZ": "UTC"}

# Case label -> (why the system differs, the reference's line, the system's
# line), as regular expressions that the whole line must match.
ALLOWED = {
    "time": ("each run reads its own clock, at its own moment",
             r"time: [1-9]\d* \d[\d.e-]*", r"time: [1-9]\d* \d[\d.e-]*"),
    "execute": ("the system makes no processes, so no command runs",
                r'execute: true nil "exit" 3', r'execute: true nil "[A-Za-z ]+" \d+'),
    "stdout": ("the C library's own words: musl calls ESPIPE an \"Invalid seek\", glibc an \"Illegal seek\"",
               r'stdout: true nil "Illegal seek" 29', r'stdout: true nil "Invalid seek" 29'),
}


@unittest.skipIf(image_missing() or reference.missing(), image_missing() or reference.missing())
class IoAndOsAgainstReference(unittest.TestCase):
    def test_lines_match_the_reference(self):
        with tempfile.TemporaryDirectory() as empty:
            expected = reference.run_file(FIXTURE, cwd=empty, env=REFERENCE_ENV)
        self.assertEqual((expected.status, expected.message), (0, ""))
        stdout, status, message = boot_and_run(FIXTURE, FIXTURE, RUN_SECONDS)
        self.assertEqual((status, message), (0, ""))

        system_lines = reference.assert_same_lines(self, stdout, expected.stdout, ALLOWED)
        self.assertTrue(set(ALLOWED) <= {reference.label(line) for line in system_lines},
                        "every allowed difference has its case")


@unittest.skipIf(image_missing() or reference.missing(), image_missing() or reference.missing())
class ProgramsAgainstReference(BootedCase):
    lifetime = 900

    def test_programs_in_turn_match_the_reference(self):
        for name in PROGRAMS:
            with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
                source = f.read()
            with self.subTest(name):
                expected = reference.run_source(source, name)
                stdout, status, message = run_lua(self.target, source, name, PROGRAM_SECONDS)
                self.assertEqual((stdout.decode("latin-1"), status, message.partition("\n")[0]),
                                 (expected.stdout.decode("latin-1"), expected.status, expected.message))


if __name__ == "__main__":
    unittest.main()
