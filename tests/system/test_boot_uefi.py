"""The build's one ISO, unmodified, boots a UEFI machine (OVMF, Debian's
ovmf package): GRUB's EFI image hands the kernel its mode in the framebuffer
tag alone, and the system shows its first frame, answers on the serial line
and knows the screen's size.

The same ISO written to a USB stick boots both firmwares: the test puts it
on a USB mass-storage device that boots first, beside a CD that holds an
image which draws nothing, so a frame of the console can only come from the
stick.

QEMU's displays under OVMF (-vga std, ramfb, virtio and bochs-display) all
keep the usual channel order, so another order is covered by the host tests
of the walk and the swap."""

import os
import unittest

from harness import Machine, wait_until
from harness.boot_info import boot_info_tag
from harness.booted_case import IMAGE, image_missing
from harness.console import read_screen
from harness.headers import MULTIBOOT2
from harness.lua_runner import Booted, run_lua
from harness.machine import OVMF_CODE, OVMF_VARS
from harness.paths import image_iso

# OVMF's own start takes most of a boot under TCG; on a loaded host, far
# longer. The deadlines wait for conditions, they never pace the test.
BOOT_SECONDS = 600
ANSWER_SECONDS = 300
LIFETIME_SECONDS = BOOT_SECONDS + 2 * ANSWER_SECONDS
WHITE = (255, 255, 255)


def missing():
    return image_missing() or next(
        (f"{path} is missing: tools/setup.sh installs ovmf"
         for path in (OVMF_CODE, OVMF_VARS) if not os.path.exists(path)), None)


def first_frame(machine):
    """The console of the first frame, read back once the display task has
    drawn its readout."""
    return wait_until(lambda: (lambda screen: screen.readout and screen)(read_screen(machine.screenshot())),
                      BOOT_SECONDS, "the first frame")


@unittest.skipIf(missing(), missing())
class UefiBoot(unittest.TestCase):
    """One boot for the class, its steps run in the order of their names."""

    @classmethod
    def setUpClass(cls):
        cls.machine = Machine(IMAGE, firmware="uefi", lifetime=LIFETIME_SECONDS,
                              qemu_args=["-vga", "std"]).start()
        cls.target = Booted(cls.machine)
        try:
            cls.first = first_frame(cls.machine)
        except BaseException:
            cls.machine.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.machine.close()

    def test_1_the_mode_came_from_the_framebuffer_tag_alone(self):
        self.assertIsNone(boot_info_tag(self.machine, MULTIBOOT2.MULTIBOOT2_TAG_VBE),
                          "GRUB under UEFI gives no VBE tag")
        tag = boot_info_tag(self.machine, MULTIBOOT2.MULTIBOOT2_TAG_FRAMEBUFFER)
        self.assertIsNotNone(tag)
        colour = MULTIBOOT2.MULTIBOOT2_FRAMEBUFFER_COLOUR_OFFSET
        positions = bytes(tag[colour + field] for field in (
            MULTIBOOT2.MULTIBOOT2_RGB_RED_POSITION, MULTIBOOT2.MULTIBOOT2_RGB_GREEN_POSITION,
            MULTIBOOT2.MULTIBOOT2_RGB_BLUE_POSITION))
        self.assertEqual(self.machine.read_memory("framebuffer_channels", 3), positions)
        self.assertEqual(self.machine.read_u64("last_error"), 0, "nothing was refused")

    def test_2_first_frame(self):
        shot = self.machine.screenshot()
        w, h = shot.width, shot.height
        self.assertEqual((w, h), (1024, 768))
        for x, y in ((0, 0), (w - 1, 0), (0, h - 1), (w - 1, h - 1), (w // 2, h - 1)):
            self.assertEqual(shot.pixel(x, y), WHITE, (x, y))
        self.assertRegex(self.first.readout, r"^memory usage: \d+ kilobytes$")

    def test_3_console_answers_on_the_serial_line_with_the_screens_size(self):
        stdout, status, message = run_lua(
            self.target, "print(DISPLAY_WIDTH, DISPLAY_HEIGHT)", "size.lua", timeout=ANSWER_SECONDS)
        self.assertEqual((status, message), (0, ""))
        shot = self.machine.screenshot()
        self.assertEqual(stdout, f"{shot.width}\t{shot.height}\n".encode())



@unittest.skipIf(missing() or image_missing("bringup"), missing() or image_missing("bringup"))
class UsbStick(unittest.TestCase):
    def test_the_iso_as_a_usb_stick_boots_either_firmware(self):
        stick = [
            "-device", "qemu-xhci,id=xhci",
            "-drive", f"if=none,id=stick,format=raw,readonly=on,file={image_iso(IMAGE)}",
            "-device", "usb-storage,bus=xhci.0,drive=stick,bootindex=0",
        ]
        for firmware in ("bios", "uefi"):
            with self.subTest(firmware=firmware), \
                    Machine(IMAGE, iso=image_iso("bringup"), firmware=firmware,
                            lifetime=BOOT_SECONDS + ANSWER_SECONDS, qemu_args=stick) as machine:
                self.assertRegex(first_frame(machine).readout, r"^memory usage: \d+ kilobytes$")


if __name__ == "__main__":
    unittest.main()
