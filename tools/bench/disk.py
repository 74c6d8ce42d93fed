#!/usr/bin/env python3
"""disk.py BUILD_DIR: make bench's figures for the disk, printed as one
table (bench.py prints them after its own; this runs them alone).

Each figure comes from the shipped image under -icount shift=0,sleep=off,
one guest instruction a virtual nanosecond, with a scratch image as its
disk:
- a program on a fresh boot times its work in timer ticks, and the
  kernel's counts of the sectors sent to be written and of the flushes
  (kernel/block.h), read through the gdb stub before and after it, give
  what the disk was asked to do;
- 10,000 inserts in one transaction and 200 one-row transactions into a
  database in the store, and the same inserts into one in /tmp, in memory;
- a 16 MiB file written, closed and read back, on the disk and in /tmp,
  in guest instructions a byte for each;
- start to first frame: the instructions until the display task's first
  swap_buffers, with no disk, with an empty 256 MiB disk (which the system
  formats at start) and with a 256 MiB store.
QEMU does the disk's work in host time while the guest polls for it, so
the instructions spent waiting on the disk vary from run to run; the
counts of sectors and flushes do not.
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from harness import HarnessError, Machine  # noqa: E402
from harness.disks import FLUSHES, MIB, SECTORS_WRITTEN, drive_args, scratch_image  # noqa: E402
from harness.lua_runner import Booted, run_lua, wait_ready  # noqa: E402
from icount import ICOUNT, INSTRUCTIONS_PER_TICK  # noqa: E402

BENCH_DISK_BYTES = 64 * MIB
START_DISK_BYTES = 256 * MIB
BULK_ROWS, COMMITS = 10000, 200
FILE_BYTES, FILE_BLOCK = 16 * MIB, 64 * 1024
FIRST_SWAP = "_Z12swap_buffersP9lua_State"

# Where a database lives: the store, or a file in /tmp's memory.
STORE = "local db = assert(store_open())\n"
IN_MEMORY = 'local db = assert(require("lsqlite3").open("/tmp/bench.db"))\n'
# A table made by a program of its own, so that its commit is not counted;
# each program prints the ticks its work took on a line of its own.
MAKE_TABLE = 'assert(db:exec("CREATE TABLE bench (n INTEGER, v TEXT)") == 0) db:close()\n'
BULK = """local insert = assert(db:prepare("INSERT INTO bench VALUES (?, ?)"))
local start = get_timer_ticks()
assert(db:exec("BEGIN") == 0)
for n = 1, %d do
  insert:bind_values(n, "row " .. n)
  insert:step()
  insert:reset()
end
assert(db:exec("COMMIT") == 0, db:errmsg())
print(get_timer_ticks() - start)
insert:finalize()
db:close()
""" % BULK_ROWS
COMMITTED = """local insert = assert(db:prepare("INSERT INTO bench VALUES (?, ?)"))
local start = get_timer_ticks()
for n = 1, %d do
  insert:bind_values(n, "row " .. n)
  assert(insert:step() == require("lsqlite3").DONE, db:errmsg())
  insert:reset()
end
print(get_timer_ticks() - start)
insert:finalize()
db:close()
""" % COMMITS
# (label, database, program, how many commits it makes).
PROGRAMS = (
    ("10,000 inserts, one transaction, store", STORE, BULK, 1),
    ("10,000 inserts, one transaction, /tmp", IN_MEMORY, BULK, 1),
    ("200 one-row transactions, store", STORE, COMMITTED, COMMITS),
)
# A file, its path put in first, written in blocks and closed, then read
# back in blocks; the program prints the ticks of each.
FILE = """local path = "%%s"
local block = string.rep("0123456789abcdef", %d)
local start = get_timer_ticks()
local f = assert(io.open(path, "wb"))
for _ = 1, %d do
  assert(f:write(block))
end
assert(f:close())
local written = get_timer_ticks() - start
start = get_timer_ticks()
f = assert(io.open(path, "rb"))
local total = 0
for piece in f:lines(%d) do
  total = total + #piece
end
f:close()
local read = get_timer_ticks() - start
assert(total == %d, total)
print(written, read)
""" % (FILE_BLOCK // 16, FILE_BYTES // FILE_BLOCK, FILE_BLOCK, FILE_BYTES)
# (label, the file's path).
FILES = (
    ("16 MiB file, disk", "/bench.bin"),
    ("16 MiB file, /tmp", "/tmp/bench.bin"),
)


def run_checked(target, source):
    stdout, status, message = run_lua(target, source, "disk_bench.lua", timeout=600)
    if status != 0:
        raise HarnessError("the disk bench program failed: " + message)
    return stdout


def run_measured(setup, program, disk):
    """(the ticks the program printed on its last line, sectors written,
    flushes) on a fresh boot, once `setup`, when given, has run."""
    with Machine("quillbase", qemu_args=ICOUNT + tuple(drive_args(disk, "virtio")),
                 lifetime=900, timeout=30) as m:
        target = Booted(m)
        wait_ready(target)
        if setup:
            run_checked(target, setup)
        before = m.read_u64(SECTORS_WRITTEN), m.read_u64(FLUSHES)
        stdout = run_checked(target, program)
        after = m.read_u64(SECTORS_WRITTEN), m.read_u64(FLUSHES)
    ticks = tuple(int(word) for word in stdout.splitlines()[-1].split())
    return ticks, after[0] - before[0], after[1] - before[1]


def first_frame(disk):
    """Instructions from reset to the first frame's swap."""
    qemu_args = ICOUNT + (tuple(drive_args(disk, "virtio")) if disk else ())
    with Machine("quillbase", qemu_args=qemu_args, paused=True, lifetime=900, timeout=30) as m:
        m.run_to(FIRST_SWAP, timeout=600)
        return m.qmp.command("query-replay")["icount"]


def measure():
    """The figures report prints, measured on scratch images of their own."""
    with tempfile.TemporaryDirectory(prefix="qb-bench-disk-") as scratch:
        return measure_in(scratch)


def measure_in(scratch):
    programs = {}
    for label, database, program, commits in PROGRAMS:
        disk = scratch_image(scratch, BENCH_DISK_BYTES, "bench.img")
        (ticks,), sectors, flushes = run_measured(database + MAKE_TABLE, database + program, disk)
        programs[label] = ticks, sectors, flushes, commits
    files = {}
    for label, path in FILES:
        disk = scratch_image(scratch, BENCH_DISK_BYTES, "bench.img")
        files[label] = run_measured(None, FILE % path, disk)
    starts = {"no disk": first_frame(None)}
    disk = scratch_image(scratch, START_DISK_BYTES, "start.img")
    starts["an empty 256 MiB disk, formatted at start"] = first_frame(disk)
    starts["a 256 MiB store"] = first_frame(disk)
    return programs, files, starts


def report(programs, files, starts):
    print("disk (virtio, icount)")
    for label, (ticks, sectors, flushes, commits) in programs.items():
        print("  %-42s %8d ticks (about %6.0f M instructions), %7.1f sectors written and %5.2f flushes"
              " a commit" % (label, ticks, ticks * INSTRUCTIONS_PER_TICK / 1e6, sectors / commits,
                             flushes / commits))
    bulk = [programs[label][0] for label, _, program, _ in PROGRAMS if program == BULK]
    print("  bulk insert in the store takes %.2fx its time in /tmp (target <= 2x)" % (bulk[0] / bulk[1]))
    print("  targets: <= 4 flushes a one-row commit")
    for label, ((written, read), sectors, flushes) in files.items():
        print("  %-42s write %6.1f, read %6.1f instructions a byte; %d sectors written, %d flushes"
              % (label, written * INSTRUCTIONS_PER_TICK / FILE_BYTES,
                 read * INSTRUCTIONS_PER_TICK / FILE_BYTES, sectors, flushes))
    base = starts["no disk"]
    for label, instructions in starts.items():
        extra = "" if label == "no disk" else ", %+.1f ms (target <= +100 ms)" % ((instructions - base) / 1e6)
        print("  start to first frame, %-40s %6.0f M instructions = %6.1f ms%s"
              % (label + ":", instructions / 1e6, instructions / 1e6, extra))


def main():
    os.environ["QB_BUILD"] = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    report(*measure())


if __name__ == "__main__":
    main()
