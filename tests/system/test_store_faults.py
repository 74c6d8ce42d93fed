"""Disk errors, injected with QEMU's blkdebug on each bus: one write or one
flush of a commit fails with EIO. The program that commits steps
(fixtures/store_steps.lua) gets SQLite's "disk I/O error" for that step,
and its next steps commit; the system answers on the serial line; and the
next boot, without the fault, finds the store whole: integrity_check ok,
every step that returned there whole, the failed one whole or not at all.

Each case starts from a copy of one store that holds step 1, and fails the
request that follows a given number of its kind since boot; the numbers
put the fault at each of a commit's four flushes, and at its first write,
the journal header's, one of the database's pages and the one that zeroes
the journal's header, its commit point, in step 2's first commit. The same
faults fall in a file's close, which gives the program EIO; the next boot
finds the file with its old contents or its new, and the files' tree
passes its check."""

import contextlib
import os
import shutil
import tempfile
import unittest

import store_steps
from harness import Machine
from harness.booted_case import image_missing
from harness.disks import MIB, blkdebug_config, drive_args, scratch_image
from harness.lua_runner import Booted, run_lua, wait_ready

IMAGE_BYTES = 4 * MIB
MACHINE_SECONDS = 600
SQLITE_IOERR = 10
FIRST_STEP, STEPS = 2, 3
# (request, how many of its kind succeed first)
CASES = (
    ("write", 0), ("write", 28), ("write", 31), ("write", 35),
    ("flush", 0), ("flush", 1), ("flush", 2), ("flush", 3),
)
# Step 1, the steps written under the fault, and one after them, which the
# check finds absent.
KINDS = ("transaction",) * (FIRST_STEP + STEPS)
# The same around files: step 2 makes a file, closes it with its old
# contents, and closes it again with its new ones, a commit of the files'
# tree each; the faults aim at the last: its first write, one of the
# database's pages, its commit point, and each of its flushes (counted on
# virtio; on IDE the first write's fault falls in the truncating open).
FILE_KINDS = ("transaction", "file", "renamed", "nested", "file")
FILE_CASES = (
    ("write", 61), ("write", 96), ("write", 100),
    ("flush", 8), ("flush", 9), ("flush", 10), ("flush", 11),
)
EIO = 5
# musl's words for EIO, after the file's name when io.open gives them.
EIO_MESSAGE = r"^(/\S+: )?I/O error$"


@contextlib.contextmanager
def booted(image, bus, blkdebug=None):
    """A system booted with `image` on `bus`, ready for programs."""
    with Machine(lifetime=MACHINE_SECONDS, qemu_args=drive_args(image, bus, blkdebug)) as machine:
        target = Booted(machine)
        wait_ready(target)
        yield target


def run(target, source, name):
    stdout, status, message = run_lua(target, source, name, store_steps.RUN_SECONDS)
    if (status, message) != (0, ""):
        raise AssertionError(f"{name} failed: {status} {message}\n{stdout.decode(errors='replace')}")
    return stdout


class FaultsOnABus:
    bus = None

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="qb-faults-")
        cls.store = scratch_image(cls.directory, IMAGE_BYTES, "store.img")
        with booted(cls.store, cls.bus) as target:
            run(target, store_steps.writer(1, KINDS[:1]), "first_step.lua")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory, ignore_errors=True)

    def faults(self, cases, kinds, code, message=None):
        """Each case's fault under the steps of `kinds` after step 1: the
        one step that meets it fails with `code` (and `message`), the others
        are done, and the next boot finds them so."""
        for request, after in cases:
            with self.subTest(kinds=kinds[FIRST_STEP - 1], request=request, after=after):
                image = os.path.join(self.directory, f"{request}-{after}.img")
                shutil.copyfile(self.store, image)
                config = blkdebug_config(self.directory, request, after)
                with booted(image, self.bus, config) as target:
                    output = run(target, store_steps.writer(FIRST_STEP, kinds[FIRST_STEP - 1:-1]), "steps.lua")
                    self.assertEqual(run(target, "print(6*7)", "answer.lua"), b"42\n")
                done, failed = store_steps.reported(output)
                self.assertEqual(list(failed.values()), [code], output)
                if message:
                    self.assertRegex(list(store_steps.failure_messages(output).values())[0], message)
                self.assertEqual(sorted(done + list(failed)), list(range(FIRST_STEP, FIRST_STEP + STEPS)))
                with booted(image, self.bus) as target:
                    found = store_steps.check(target, kinds)
                self.assertEqual(found.problems({1, *done}, set(failed)), [], found.output)

    def test_a_failed_request_is_an_io_error_and_the_store_stays_whole(self):
        self.faults(CASES, KINDS, SQLITE_IOERR)

    def test_a_failed_request_in_a_files_close_is_an_io_error_and_the_file_old_or_new(self):
        self.faults(FILE_CASES, FILE_KINDS, EIO, EIO_MESSAGE)


@unittest.skipIf(image_missing(), image_missing())
class FaultsOnVirtio(FaultsOnABus, unittest.TestCase):
    bus = "virtio"


@unittest.skipIf(image_missing(), image_missing())
class FaultsOnIde(FaultsOnABus, unittest.TestCase):
    bus = "ide"


if __name__ == "__main__":
    unittest.main()
