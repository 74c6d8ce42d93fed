"""SQLite on the in-memory files when memory runs out
(fixtures/sqlite_out_of_memory.lua): a file write that finds no memory is
SQLite's "out of memory", and the database works again once memory is
freed."""

import os
import unittest

from harness.booted_case import boot_and_run, image_missing

NAME = "sqlite_out_of_memory.lua"
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", NAME)
RUN_SECONDS = 600


@unittest.skipIf(image_missing(), image_missing())
class OutOfMemory(unittest.TestCase):
    def test_a_file_write_without_memory_is_out_of_memory(self):
        stdout, status, message = boot_and_run(FIXTURE, NAME, RUN_SECONDS)
        self.assertEqual((status, message), (0, ""))
        self.assertEqual(stdout.decode().splitlines(), [
            "insert: 7 out of memory",
            "after freeing: 0",
            "rows: 2",
            "integrity: ok",
        ])


if __name__ == "__main__":
    unittest.main()
