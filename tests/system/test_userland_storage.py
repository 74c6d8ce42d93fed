"""Storage on the real image: SQLite databases kept in the in-memory file
system, and file work that leaves the heap where it was. One boot; the
steps run in the order of their names."""

import os
import sys
import unittest

from harness.booted_case import BootedCase, image_missing
from harness.lua_runner import run_lua

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
RUN_SECONDS = 900

SQLITE_RESULTS = """\
create\t0
close\t0
row\t1\tone
row\t2\ttwo
begin\t0
journal while open\ttrue
commit\t0
journal after\tfalse
attach\t0
attached rows\t3
blobs\t0
close\t0
header\t"SQLite format 3\\0"\t"SQLite format 3\\0"
pages\ttrue\ttrue
reopened\t3\t503003
integrity\tok
close\t0
remove\ttrue\ttrue\tnil\t/data.db: No such file or directory\t2
"""

# SQLite counts every byte it hands out, to Lua, to musl and to itself, in
# the first of its status values (SQLITE_STATUS_MEMORY_USED, 64 bits).
HEAP_IN_USE = "sqlite3Stat"
# The fixture's marks call the host function inb.
MARK = "_ZL3inbP9lua_State"
MARKS = ("at the start", "after 100,000 opens and closes", "with a 1 MB file",
         "after 10,000 writes and reads in it", "after the file is removed")
KB = 1024
# Room for what a collection leaves in its wake.
SLACK = 64 * KB
# The file's 1 MB lives in page strings that, with Lua's string header,
# each fit one 4 KB buddy block; the rest is the page table and slack.
FILE_BOUND = 1024 * KB + 256 * KB


def fixture(name):
    with open(os.path.join(FIXTURES, name)) as f:
        return f.read()


@unittest.skipIf(image_missing(), image_missing())
class Storage(BootedCase):
    def test_1_sqlite_databases_are_files(self):
        got = run_lua(self.target, fixture("sqlite_files.lua"), "sqlite_files.lua", RUN_SECONDS)
        self.assertEqual(got[1:], (0, ""))
        self.assertEqual(got[0].decode(), SQLITE_RESULTS)

    def test_2_file_work_leaves_the_heap_bounded(self):
        machine = self.machine
        mark = machine.breakpoint(MARK)
        figures = []

        def watch(output):
            if machine.wait_stop(0.01) == mark:
                figures.append(machine.read_u64(HEAP_IN_USE))
                machine.cont()
        try:
            got = run_lua(self.target, fixture("heap_bounded.lua"), "heap_bounded.lua",
                          RUN_SECONDS, watch=watch)
        finally:
            machine.clear_breakpoint(MARK)
        self.assertEqual(got, (b"rounds\t10000\ttrue\t1048576\ndone\n", 0, ""))
        print("\nheap in use: " + ", ".join(f"{when} {value / KB:.0f} KB"
                                             for when, value in zip(MARKS, figures)),
              file=sys.stderr)
        self.assertEqual(len(figures), len(MARKS))
        start, after_loop, with_file, after_rounds, after_removal = figures
        self.assertLessEqual(after_loop, start + SLACK)
        self.assertLessEqual(with_file, start + FILE_BOUND)
        self.assertLessEqual(after_rounds, with_file + SLACK)
        self.assertLessEqual(after_removal, start + SLACK)


if __name__ == "__main__":
    unittest.main()
