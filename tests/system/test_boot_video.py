"""The loader hands the kernel the 32-bit graphics mode that the ISO asks
for, at every size the system tests use: the build's own ISO (1024x768)
and the harness's ISOs made at other sizes."""

import struct
import unittest

from harness import Machine
from harness.boot_info import boot_info_tag
from harness.headers import MULTIBOOT2

BITS_PER_PIXEL = 32


def framebuffer_tag(machine):
    """(address, pitch, width, height, bits per pixel) from the boot information."""
    tag = boot_info_tag(machine, MULTIBOOT2.MULTIBOOT2_TAG_FRAMEBUFFER)
    if tag is None:
        return None
    return struct.unpack_from("<QIIIB", tag, MULTIBOOT2.MULTIBOOT2_FRAMEBUFFER_ADDR_OFFSET)


class VideoModes(unittest.TestCase):
    def test_the_mode_the_iso_asks_for(self):
        for video, width, height in ((None, 1024, 768), ("640x480", 640, 480),
                                     ("800x600", 800, 600)):
            with self.subTest(video=video or "the build's ISO"), \
                    Machine("bringup", video=video, lifetime=60) as m:
                m.wait_for_memory("tick_count", lambda ticks: ticks >= 10, timeout=30)
                tag = framebuffer_tag(m)
                self.assertIsNotNone(tag, "a framebuffer tag")
                _, pitch, *mode = tag
                self.assertEqual(mode, [width, height, BITS_PER_PIXEL])
                self.assertGreaterEqual(pitch, width * BITS_PER_PIXEL // 8)
                shot = m.screenshot()
                self.assertEqual((shot.width, shot.height), (width, height))


if __name__ == "__main__":
    unittest.main()
