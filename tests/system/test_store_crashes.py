"""Crash safety of the store, as a power cut meets it: a program commits
steps (fixtures/store_steps.lua: SQLite transactions, files written over,
renamed over and in nested directories) and says each one done on the
serial line once it has returned, and QEMU is killed with SIGKILL at a
random instant. The next boot checks, before it goes on writing, that
every step said done is there whole, that those after it are each whole or
not there at all, with no gap before a whole one, that no file holds a mix
of its old and new contents, and that integrity_check and the files'
tree's check say ok; after the last kill, the host's own SQLite reads the
image as that database.

The instant is drawn from the seeded generator and counted in requests the
program makes of the disk, writes and flushes, at the block interface with
breakpoints: the kill falls just before the request that comes K requests
after its N-th flush has returned (N = 0: from its start). A commit's
flushes divide it into its phases (the journal, its header, the database,
the commit point), so small K meet each phase's first writes. A seed
replays a run exactly. Each boot draws its bus too.
QB_CRASH_KILLS sets the number of kills (3 by default; make soak runs
more), QB_CRASH_SEED the seed, which the test prints.

    cd tests/system && QB_BUILD=../../build QB_CRASH_KILLS=24 QB_CRASH_SEED=7 \\
        python3 -m unittest -v test_store_crashes
"""

import os
import random
import shutil
import sqlite3
import sys
import tempfile
import threading
import unittest

import store_steps
from harness import Machine
from harness.booted_case import image_missing
from harness.disks import BLOCK_FLUSH, BLOCK_WRITE, BUSES, MIB, drive_args, scratch_image
from harness.lua_runner import Booted, run_lua, wait_ready

KILLS = int(os.environ.get("QB_CRASH_KILLS", "3"))
SEED = int(os.environ.get("QB_CRASH_SEED", str(random.SystemRandom().randrange(1 << 32))))
IMAGE_BYTES = 16 * MIB
# A transaction takes about forty requests, four of them flushes (a file
# step's each close and each lfs.mkdir is one), and a phase
# after a flush that changes the database about six. A kill falls within
# the first few steps of a boot, or before the first one ends.
MOST_FLUSHES = 24
MOST_REQUESTS_AFTER = 10
# More steps than a boot can reach before its kill: the writer never ends.
STEPS_PER_BOOT = 1000
# The steps after the last said done that a check looks at: the one in
# flight, and any whose line the kill cut off.
LOOKAHEAD = 3
MACHINE_SECONDS = 900
REQUEST_SECONDS = 120
STEP_KINDS = store_steps.STEP_KINDS


@unittest.skipIf(image_missing(), image_missing())
class CrashedStore(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="qb-crashes-")
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.image = scratch_image(self.directory, IMAGE_BYTES)
        self.random = random.Random(SEED)
        self.kinds = []
        print(f"\ncrash soak: {KILLS} kills, QB_CRASH_SEED={SEED}", file=sys.stderr)

    def kinds_through(self, last):
        while len(self.kinds) < last:
            self.kinds.append(self.random.choice(STEP_KINDS))
        return self.kinds[:last]

    def checked(self, target, said_done):
        """The check on a fresh boot after a kill; the number of the last
        step there."""
        last = said_done + LOOKAHEAD
        found = store_steps.check(target, self.kinds_through(last))
        whole = found.whole()
        problems = found.problems(set(range(1, said_done + 1)), set(range(said_done + 1, last + 1)))
        if whole != list(range(1, len(whole) + 1)):
            problems.append(f"a gap among the whole steps {whole}")
        self.assertEqual(problems, [], f"seed {SEED}, after the kill that left step {said_done} the "
                                       f"last said done:\n{found.output}")
        return len(whole)

    def instant(self):
        """(N, K): the kill falls K requests after the N-th flush."""
        return (self.random.randint(0, MOST_FLUSHES), self.random.randint(0, MOST_REQUESTS_AFTER))

    def crash(self, machine, target, first, instant):
        """Starts the writer at step `first` and kills the machine at
        `instant`; the steps it said done."""
        machine.breakpoint(BLOCK_WRITE)
        flush = machine.breakpoint(BLOCK_FLUSH)
        flushes, requests_after = instant
        start = len(machine.serial.received)
        program = store_steps.writer(first, self.kinds_through(first + STEPS_PER_BOOT - 1)[first - 1:])
        writer = threading.Thread(target=run_until_killed, args=(target, program), daemon=True)
        writer.start()
        seen_flushes = seen_after = 0
        while True:
            rip = machine.wait_stop(REQUEST_SECONDS)
            self.assertIsNotNone(rip, f"seed {SEED}: the writer stalled after {seen_flushes} flushes")
            if seen_flushes < flushes:
                seen_flushes += rip == flush
            elif seen_after < requests_after:
                seen_after += 1
            else:
                break
            machine.cont()
        machine.power_cut()
        writer.join(REQUEST_SECONDS)
        done, failed = store_steps.reported(machine.serial.received[start:])
        self.assertEqual(failed, {}, f"seed {SEED}: a step failed without a fault")
        return done

    def test_every_step_said_done_survives_a_kill_at_a_random_request(self):
        said_done = 0
        for kill in range(KILLS + 1):
            bus = self.random.choice(BUSES)
            with Machine(lifetime=MACHINE_SECONDS, qemu_args=drive_args(self.image, bus)) as machine:
                target = Booted(machine)
                wait_ready(target)
                last = self.checked(target, said_done) if kill else 0
                if kill == KILLS:
                    break
                instant = self.instant()
                done = self.crash(machine, target, last + 1, instant)
                said_done = max(done, default=last)
                print(f"  kill {kill + 1} on {bus}, after flush %d and %d more requests: " % instant +
                      (f"steps {last + 1} to {said_done} said done" if done else "no step said done"),
                      file=sys.stderr)
        host = sqlite3.connect(f"file:{self.image}?mode=ro", uri=True)
        try:
            self.assertEqual(host.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            transactions_said_done = [number for number, kind in enumerate(self.kinds[:said_done], 1)
                                      if kind == "transaction"]
            self.assertGreaterEqual(host.execute("SELECT coalesce(max(id), 0) FROM steps").fetchone()[0],
                                    max(transactions_said_done, default=0))
        finally:
            host.close()


def run_until_killed(target, program):
    """Runs the writer; its end comes with the kill, as a lost serial line."""
    try:
        run_lua(target, program, "write_steps.lua", MACHINE_SECONDS)
    except Exception:  # every way the line ends is the kill's
        pass


if __name__ == "__main__":
    unittest.main()
