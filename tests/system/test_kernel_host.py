"""The kernel core as the main chunk sees it: one boot of an image whose
main chunk records what the system-call bridge hands its Lua functions,
draws a frame, and reports each check as a line on port 0xE9. A debugger
breakpoint on syscall_dispatch records every system call on the way."""

import datetime
import time
import unittest

from harness import Machine

SYS_READ, SYS_OPEN, SYS_CLOSE, SYS_FCNTL, SYS_GETPID = 0, 2, 3, 72, 39
SYS_WRITE, SYS_IOCTL, SYS_WRITEV, SYS_CLOCK_GETTIME = 1, 16, 20, 228
SEED_SEQUENCE = [SYS_GETPID, SYS_OPEN, SYS_FCNTL, SYS_READ, SYS_CLOSE]
FIRST_DESCRIPTOR = 4
CLOCK_WINDOW_SECONDS = 600
KEYS = [0x1E, 0x9E, 0x30, 0xB0]  # a pressed and released, b pressed and released


class KernelHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.machine = m = Machine("kernel_host", paused=True, lifetime=240, timeout=30)
        m.start()
        cls.calls = []
        dispatch = m.breakpoint("syscall_dispatch")
        m.cont()
        # Until the chunk waits for keys, idle in hlt with no system calls.
        while True:
            rip = m.wait_stop(5)
            if rip is None:
                if "ready for keys" in m.debugcon_text():
                    break
                continue
            if rip == dispatch:
                registers = m.registers()
                cls.calls.append((registers["rdi"], registers["rsi"]))
            m.cont()
        m.clear_breakpoint(dispatch)
        cls.screen = m.screenshot()
        cls.backbuffer = m.read_memory(m.read_u64("backbuffer"), m.read_u32("framebuffer_size"))
        m.send_scancodes(KEYS)
        m.wait_for_debugcon("keys: ", timeout=30)
        cls.report = m.debugcon_reports()

    @classmethod
    def tearDownClass(cls):
        cls.machine.close()

    def numbers(self):
        return [number for number, _ in self.calls]

    def test_first_system_call_is_the_clock_for_the_hash_seed(self):
        self.assertEqual(self.numbers()[0], SYS_CLOCK_GETTIME)

    def test_print_reaches_the_lua_write_split(self):
        self.assertEqual(self.report["print"], "1=hi|1=\\n")
        self.assertEqual(self.report["flush"], "1=x|1=")
        # Standard error keeps its number: the console tells it apart.
        self.assertIn("2=oops\\n", self.report["stderr"])
        self.assertNotIn("table", self.report["stderr"])
        numbers = self.numbers()
        self.assertEqual(numbers.count(SYS_IOCTL), 1)
        first_ioctl = numbers.index(SYS_IOCTL)
        self.assertEqual(numbers[first_ioctl:first_ioctl + 4],
                         [SYS_IOCTL, SYS_WRITEV, SYS_WRITE, SYS_WRITE])

    def test_first_write_transaction_seeds_from_urandom(self):
        numbers = self.numbers()
        starts = [i for i in range(len(numbers)) if numbers[i:i + 5] == SEED_SEQUENCE]
        self.assertEqual(len(starts), 1, numbers)
        _, urandom_open, fcntl, read, _ = self.calls[starts[0]:starts[0] + 5]
        self.assertEqual(fcntl[1], FIRST_DESCRIPTOR)
        self.assertEqual(read[1], FIRST_DESCRIPTOR)
        # One read, of the device's record, of as many bytes as SQLite seeds with.
        self.assertRegex(self.report["urandom reads"], r"^urandom \d+$")

    def test_clocks_tell_the_host_time(self):
        # QEMU's battery clock starts at the host's time in UTC; the report
        # was made within this class's set-up, which is bounded by minutes.
        reported = int(self.report["time"])
        self.assertLess(abs(reported - time.time()), CLOCK_WINDOW_SECONDS)
        shown = datetime.datetime.strptime(self.report["date"], "%a %b %d %H:%M:%S %Y")
        shown = shown.replace(tzinfo=datetime.timezone.utc).timestamp()
        self.assertLessEqual(abs(shown - reported), 1, "os.date is the same clock, in UTC")

    def test_streams_open_and_close_through_the_lua_functions(self):
        self.assertEqual(self.report["open null"], "file|nil|true|null")

    def test_mask_hook_preempts_every_slice(self):
        slices = [s.split("/") for s in self.report["slices"].split()]
        self.assertEqual(len(slices), 4)
        for ok, count, _ in slices:
            self.assertEqual((ok, count), ("true", "1"))
        steps = {int(step) for _, _, step in slices[1:]}
        self.assertEqual(len(steps), 1, "every slice runs the same instructions")
        self.assertTrue(100 < steps.pop() < 1000)

    def test_frame_shows_and_back_buffer_is_cleared(self):
        width, height = map(int, self.report["display"].split("x"))
        self.assertEqual((self.screen.width, self.screen.height), (width, height))
        self.assertEqual(self.screen.pixel(220, 120), (255, 0, 0))
        self.assertEqual(self.screen.pixel(0, 0), (0, 255, 0))
        self.assertEqual(self.screen.pixel(width - 1, height - 1), (0, 0, 255))
        self.assertEqual(self.screen.pixel(199, 120), (0, 0, 0))
        self.assertEqual(self.backbuffer.count(0), len(self.backbuffer))

    def test_keyboard_queue_drains_in_order(self):
        self.assertEqual(self.report["keys"], ",".join(str(k) for k in KEYS))


if __name__ == "__main__":
    unittest.main()
