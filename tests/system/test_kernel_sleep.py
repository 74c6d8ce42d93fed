"""Sleeps wait: SQLite's busy timeout, which sleeps through nanosleep,
waits out its time against a held lock and then gives SQLITE_BUSY. The
time is counted in the system's own ticks."""

import unittest

from harness.booted_case import boot_and_run, image_missing

FIXTURE = "fixtures/sqlite_busy.lua"
RUN_SECONDS = 120
TICKS_PER_MS = 1000.15 / 1000
# What the busy handler's last sleep may run over its time, and the ticks
# the statement's own work costs.
SLACK_TICKS = 120


@unittest.skipIf(image_missing(), image_missing())
class BusyTimeout(unittest.TestCase):
    def test_busy_timeout_waits_then_gives_busy(self):
        stdout, status, message = boot_and_run(FIXTURE, "sqlite_busy.lua", RUN_SECONDS)
        self.assertEqual((status, message), (0, ""), stdout)
        lines = stdout.decode().splitlines()
        self.assertEqual(lines[-1], "after commit\ttrue")
        for line in lines[:-1]:
            timeout, outcome, ticks = line.split("\t")
            self.assertEqual(outcome, "busy", line)
            self.assertGreaterEqual(int(ticks), int(timeout) * TICKS_PER_MS, line)
            self.assertLess(int(ticks), int(timeout) * TICKS_PER_MS + SLACK_TICKS, line)


if __name__ == "__main__":
    unittest.main()
