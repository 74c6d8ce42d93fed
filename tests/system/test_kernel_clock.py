"""What a program finds of the world around it: the clocks and the
environment. QEMU starts the battery clock at the host's time in UTC, so
the system's wall clock is checked against the host's, in a generous
window; how long a program runs is never what passes or fails. One boot;
the steps run in the order of their names."""

import time
import unittest

from harness.booted_case import BootedCase, image_missing
from harness.lua_runner import run_lua

RUN_SECONDS = 300
# The program's moment against the host's on either side of its run: the
# boot, the serial line and TCG all take their time.
WINDOW_SECONDS = 120

WALL_CLOCK = """\
local now = os.time()
local utc = os.date("!*t", now)
print(now, utc.year, utc.month, utc.day, utc.hour, utc.min, utc.sec)
print(os.date("%c", now) == os.date("!%c", now), os.time(os.date("*t", now)) == now)
local sqlite3 = require("lsqlite3")
local db = sqlite3.open_memory()
for seconds in db:urows("select strftime('%s', 'now')") do
  print(tonumber(seconds) - now)
end
"""

# Counted in loop iterations, not time: a cap that a clock stuck at one
# value would reach.
CPU_CLOCK = """\
local start = os.clock()
local iterations = 0
while os.clock() == start and iterations < 1e8 do
  iterations = iterations + 1
end
local later = os.clock()
print(later > start, later - start < 1, iterations < 1e8)
"""

WAIT_TWO_SECONDS = """\
local t0 = os.time()
while os.time() - t0 < 2 do end
print("waited", os.time() - t0)
"""

ENVIRONMENT = """\
for _, name in ipairs({"HOME", "PATH", "TMPDIR", "LANG", "TERM", "USER", "TZ", ""}) do
  print(name, os.getenv(name))
end
"""
FIXED_ENVIRONMENT = """\
HOME\t/
PATH\t/bin
TMPDIR\t/tmp
LANG\tC
TERM\tlinux
USER\tnil
TZ\tnil
\tnil
"""


@unittest.skipIf(image_missing(), image_missing())
class ClockAndEnvironment(BootedCase):
    def run_program(self, source, name):
        stdout, status, message = run_lua(self.target, source, name, RUN_SECONDS)
        self.assertEqual((status, message), (0, ""))
        return stdout.decode()

    def test_1_the_wall_clock_is_the_hosts_in_utc(self):
        before = time.time()
        lines = self.run_program(WALL_CLOCK, "wall_clock.lua").splitlines()
        after = time.time()
        now, *fields = (int(field) for field in lines[0].split("\t"))
        self.assertGreater(now, before - WINDOW_SECONDS)
        self.assertLess(now, after + WINDOW_SECONDS)
        self.assertEqual(tuple(fields), time.gmtime(now)[:6])
        self.assertEqual(lines[1], "true\ttrue", "local time is UTC")
        self.assertIn(int(lines[2]), (0, 1), "SQLite's 'now' is the same clock")

    def test_2_the_processor_clock_grows_while_a_loop_runs(self):
        self.assertEqual(self.run_program(CPU_CLOCK, "cpu_clock.lua"), "true\ttrue\ttrue\n")

    def test_3_a_program_that_waits_two_seconds_ends(self):
        self.assertIn(self.run_program(WAIT_TWO_SECONDS, "wait.lua"), ("waited\t2\n", "waited\t3\n"))

    def test_4_the_environment_is_fixed(self):
        self.assertEqual(self.run_program(ENVIRONMENT, "environment.lua"), FIXED_ENVIRONMENT)


if __name__ == "__main__":
    unittest.main()
