"""Preemption that waits until another task or the command line needs the
processor, on the real image under -icount (one guest instruction, one
nanosecond of the guest's clock): Ctrl+C still stops an endless loop, at a
command's top level and inside its own coroutine, within a few ticks of
the key, and keys typed while fib(28) runs arrive whole and in order."""

import re
import unittest

from harness import Machine
from harness.booted_case import IMAGE, image_missing
from harness.lua_runner import Booted, wait_ready
from harness.typist import key_batches, send_batches, stroke_batches

ICOUNT = ("-icount", "shift=0,sleep=off")
RUN_SECONDS = 300
CTRL_C = [["ctrl", "c"]]
KEY_C = 0x2E
# keyboard_byte(keys, byte), the keyboard interrupt's reading of each byte.
KEYBOARD_BYTE = "_Z13keyboard_byteR13keyboard_keysh"
SERIAL_INTERRUPT = b"\x03"
# Ticks from a Ctrl+C to the stopped loop's last step: fewer than the
# keyboard task's period of 5 ticks, which a loop that gave up the
# processor only at other tasks' wake-ups would let pass.
STOP_TICKS = 3
# The loop's last step may come a tick or two before the key's: when the key
# comes during another task's turn (a frame, the keyboard task's pass), the
# loop is stopped before it runs again.
OTHER_TURN_TICKS = 2
# The loop notes the tick of its every step in n, and says when it runs.
LOOP_RUNS = b"looping\r\n"
LOOPS = (
    ("n = get_timer_ticks() print('looping') while true do n = get_timer_ticks() end", "keyboard"),
    ("coroutine.wrap(function() n = get_timer_ticks() print('looping') "
     "while true do n = get_timer_ticks() end end)()", "serial"),
)
FIB_RESULT = b"317811"
FIB_COMMAND = "for i = 1, 3 do print(fib(28)) end"
TYPED = "print(12345)"
PROMPT = b"> "


@unittest.skipIf(image_missing(), image_missing())
class Preemption(unittest.TestCase):
    def setUp(self):
        self.machine = Machine(IMAGE, qemu_args=ICOUNT, lifetime=RUN_SECONDS + 300).start()
        self.addCleanup(self.machine.close)
        self.target = Booted(self.machine)
        wait_ready(self.target)
        self.serial = self.machine.serial

    def command(self, text):
        """Types a line on the serial line; the offset past its echo, which
        ends once Enter was taken: the command runs from then on, so a
        Ctrl+C sent after it cannot come before the command."""
        start = len(self.serial.received)
        self.serial.send(text.encode() + b"\r")
        return self.serial.wait_for(text.encode() + b"\r\n", start, timeout=RUN_SECONDS)

    def ctrl_c_tick(self, by):
        """Sends Ctrl+C by keyboard or serial line; the tick count when its
        interrupt came, read at a breakpoint there."""
        m = self.machine
        if by == "keyboard":
            where, wanted = KEYBOARD_BYTE, lambda r: r["rsi"] & 0xFF == KEY_C
        else:
            where, wanted = "serial_interrupt", lambda r: True
        m.breakpoint(where)
        if by == "keyboard":
            m.send_events(stroke_batches(CTRL_C)[0])
        else:
            self.serial.send(SERIAL_INTERRUPT)
        while True:
            self.assertIsNotNone(m.wait_stop(RUN_SECONDS), "the interrupt never came")
            if wanted(m.registers()):
                break
            m.cont()
        tick = m.read_u64("tick_count")
        m.clear_breakpoint(where)
        m.cont()
        return tick

    def test_ctrl_c_stops_a_loop_within_a_few_ticks(self):
        for loop, by in LOOPS:
            with self.subTest(loop=loop, by=by):
                after = self.serial.wait_for(LOOP_RUNS, self.command(loop), timeout=RUN_SECONDS)
                pressed = self.ctrl_c_tick(by)
                self.serial.wait_for(b":1: interrupted", after, timeout=RUN_SECONDS)
                start = self.command("print('n ' .. n)")
                self.serial.wait_for(b"\r\n", self.serial.wait_for(b"n ", start, timeout=RUN_SECONDS))
                last = int(re.search(rb"(?:^|\n)n (\d+)\r\n", self.serial.received[start:]).group(1))
                self.assertGreaterEqual(last, pressed - OTHER_TURN_TICKS, "the loop ran up to the key")
                self.assertLessEqual(last - pressed, STOP_TICKS, "ticks from the key to the stop")

    def test_keys_typed_during_fib_arrive_in_order(self):
        start = len(self.serial.received)
        self.command(FIB_COMMAND)
        send_batches(self.target, key_batches(TYPED, fresh=False))
        typed_by = self.serial.received[start:]
        self.assertLess(typed_by.count(FIB_RESULT), 3, "the keys went in while the command ran")
        expected = FIB_RESULT + b"\r\n"
        end = self.serial.wait_for(TYPED.encode() + b"\r\n12345\r\n", start, timeout=RUN_SECONDS)
        output = self.serial.received[start:end]
        after_command = output[output.index(b"\n") + 1:]
        self.assertEqual(after_command, expected * 3 + PROMPT + TYPED.encode() + b"\r\n12345\r\n")


if __name__ == "__main__":
    unittest.main()
