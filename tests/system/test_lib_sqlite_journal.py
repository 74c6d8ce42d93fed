"""A file database asked for the write-ahead log on the real system
(fixtures/sqlite_journal.lua): the system has no shared memory for the
log's index, so the mode that stays is answered, and the database and a
second connection to it go on working."""

import os
import unittest

from harness.booted_case import boot_and_run, image_missing

NAME = "sqlite_journal.lua"
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", NAME)
RUN_SECONDS = 300


@unittest.skipIf(image_missing(), image_missing())
class WalRefused(unittest.TestCase):
    def test_the_mode_that_stays_is_answered_and_the_database_works(self):
        stdout, status, message = boot_and_run(FIXTURE, NAME, RUN_SECONDS)
        self.assertEqual((status, message), (0, ""))
        self.assertEqual(stdout.decode().splitlines(), [
            "journal_mode=WAL answers delete",
            "inserts: 0",
            "a second connection counts 2",
            "the mode that stays: delete",
        ])


if __name__ == "__main__":
    unittest.main()
