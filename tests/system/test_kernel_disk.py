"""The disk through the kernel's routines, on QEMU's two buses: each boot
gets a scratch image of its own with a known pattern in every sector, the
image's main chunk reads sectors back, writes some and flushes, and
reports on port 0xE9; the image file is read on this side afterwards. A
boot without a drive finds no disk."""

import os
import shutil
import struct
import tempfile
import unittest

from harness import Machine

SECTOR = 512
PATTERN_SECTORS = 2048                   # 1 MiB
LBA28_LIMIT = 1 << 28
INVALID = "nil|Invalid argument|22"
TEXT_SECTOR, COPY_FROM, COPY_TO, COPY_SECTORS = 7, 0, 1024, 256


def pattern(sector):
    """Sector n: its number, then bytes that differ from every other sector's."""
    return struct.pack("<I", sector) + bytes((sector * 7 + j) % 251 for j in range(SECTOR - 4))


def padded(text, fill):
    return (text + fill * SECTOR)[:SECTOR].encode()


WRITTEN_TEXT = padded("quillbase disk sector\n" * 24, ".")
LAST_TEXT = padded("last sector " * 43, "!")


class DiskBoot:
    """One boot of kernel_disk with a scratch image of `sectors` on `bus`
    (None: no drive at all)."""
    bus = None
    sectors = PATTERN_SECTORS

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="qb-disk-")
        cls.image = os.path.join(cls.directory, "disk.img")
        qemu_args = []
        if cls.bus is not None:
            with open(cls.image, "wb") as f:
                f.write(b"".join(pattern(n) for n in range(PATTERN_SECTORS)))
                f.truncate(cls.sectors * SECTOR)     # sparse beyond the pattern
            qemu_args = ["-drive", f"file={cls.image},if={cls.bus},format=raw,index=0"]
        with Machine("kernel_disk", lifetime=400, timeout=30, qemu_args=qemu_args) as m:
            m.wait_for_debugcon("done: ", timeout=300)
            cls.report = m.debugcon_reports()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory, ignore_errors=True)

    def image_sectors(self, first, count):
        with open(self.image, "rb") as f:
            f.seek(first * SECTOR)
            return f.read(count * SECTOR)


class DiskOnABus(DiskBoot):
    def test_the_disk_is_found_with_its_size(self):
        self.assertEqual(self.report["disk"], f"{self.bus_name} {self.sectors} {SECTOR}")

    def test_sectors_read_as_the_image_holds_them(self):
        self.assertEqual(bytes.fromhex(self.report["sector 0"]), pattern(0))
        self.assertEqual(bytes.fromhex(self.report["sector 2047"]), pattern(2047))
        self.assertEqual(self.report["whole read agrees"], "true")
        self.assertEqual(self.report["nothing"], "0")

    def test_requests_off_the_disk_are_refused(self):
        for name in ("past the end", "across the end", "negative", "fraction", "part of a sector"):
            with self.subTest(name):
                self.assertEqual(self.report[name], INVALID)

    def test_writes_and_the_flush_reach_the_image(self):
        for name in ("write sector 7", "copy", "write last", "flush"):
            with self.subTest(name):
                self.assertEqual(self.report[name], "true|nil|nil")
        self.assertEqual(self.report["read back"], "true")
        self.assertEqual(self.image_sectors(TEXT_SECTOR, 1), WRITTEN_TEXT)
        self.assertEqual(self.image_sectors(self.sectors - 1, 1), LAST_TEXT)
        expected = {TEXT_SECTOR: WRITTEN_TEXT}
        for n in range(COPY_SECTORS):
            expected[COPY_TO + n] = pattern(COPY_FROM + n)
        front = self.image_sectors(0, PATTERN_SECTORS)
        for n in range(PATTERN_SECTORS):
            if n != self.sectors - 1:
                self.assertEqual(front[n * SECTOR:(n + 1) * SECTOR], expected.get(n, pattern(n)),
                                 f"sector {n}")


class VirtioDisk(DiskOnABus, unittest.TestCase):
    bus = "virtio"
    bus_name = "virtio"


class IdeDisk(DiskOnABus, unittest.TestCase):
    bus = "ide"
    bus_name = "ide"


class IdeDiskPastLba28(DiskOnABus, unittest.TestCase):
    """128 GiB and a bit, sparse: the last sector is written with LBA48."""
    bus = "ide"
    bus_name = "ide"
    sectors = LBA28_LIMIT + PATTERN_SECTORS


class NoDisk(DiskBoot, unittest.TestCase):
    def test_there_is_no_disk_and_the_chunk_runs_on(self):
        self.assertEqual(self.report, {"disk": "none", "done": "true"})


if __name__ == "__main__":
    unittest.main()
