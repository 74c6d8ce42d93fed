"""Interrupts on the running machine: the timer's ticks, the keyboard's
scancode queue, the PS/2 mouse's bytes, and a timer interrupt's return to
the code it interrupted. The bring-up image idles in main and runs the
probes that the tests ask for."""

import os
import re
import time
import unittest

from bringup import BringupMachine
from harness import Machine, image_iso
from harness.lua_runner import Booted, wait_ready
from harness.headers import X86
from promises import KEY_QUEUE_BYTES, TICK_RATE_TOLERANCE, TICKS_PER_SECOND

NULL_SELECTOR = 0
PROBE_FLAGS = 0x0ED7
# One guest instruction is one nanosecond of the guest's clock.
ICOUNT = ("-icount", "shift=0,sleep=off")
INSTRUCTIONS_PER_SECOND = 10 ** 9
WINDOW_TICKS = 1000
PROBE_REGISTERS = ["rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "r8", "r9",
                   "r10", "r11", "r12", "r13", "r14", "r15"]
# probe_register_changed: 1 + index in PROBE_REGISTERS, then RSP, the flags, FS, GS.
CHANGED_NAMES = [None] + PROBE_REGISTERS + ["rsp", "rflags", "fs", "gs"]


def stub(machine, vector):
    return machine.address("isr_stubs") + X86.ISR_STUB_SIZE * vector


class Interrupts(BringupMachine):
    def test_each_timer_interrupt_adds_one_tick(self):
        m = self.machine
        timer = stub(m, X86.VECTOR_TIMER)
        m.run_to(timer)
        before = m.read_u64("tick_count")
        for _ in range(20):
            self.assertEqual(m.run_to(timer)["rip"], timer)
        self.assertEqual(m.read_u64("tick_count"), before + 20)

    def test_key_bytes_past_a_full_queue_are_dropped(self):
        m = self.machine
        # Eight slots left: ten bytes fill them, and the last two are lost.
        room = 8
        m.write_u32("scancode_count", KEY_QUEUE_BYTES - room)
        # 'a' pressed and released, Up (0xE0-prefixed) pressed and released,
        # then 'b' and 'c': releases and prefixes are queued like any byte.
        sent = [0x1E, 0x9E, 0xE0, 0x48, 0xE0, 0xC8, 0x30, 0xB0, 0x2E, 0xAE]
        m.wait_for_hits(stub(m, X86.VECTOR_KEYBOARD), len(sent), during=lambda: m.send_scancodes(sent))
        self.assertEqual(m.read_u32("scancode_count"), KEY_QUEUE_BYTES)
        tail = m.address("scancode_queue") + 4 * (KEY_QUEUE_BYTES - room)
        self.assertEqual(m.read_u32(tail, count=room), sent[:room])
        # Drained, the queue takes the next key: the two dropped bytes were
        # read from the controller, not left waiting there.
        m.write_u32("scancode_count", 0)
        m.send_scancodes([0x1F, 0x9F])
        m.wait_for_memory("scancode_count", lambda count: count == 2, size=4, timeout=5)
        self.assertEqual(m.read_u32("scancode_queue", count=2), [0x1F, 0x9F])

    def test_timer_interrupts_preserve_registers(self):
        m = self.machine
        expected = m.read_u64("probe_expected_registers", count=len(PROBE_REGISTERS))
        m.write_u32("probe_stop", 0)
        done = self.run_probe("probe_registers")
        m.wait_for_memory("probe_register_rounds", lambda rounds: rounds > 0, timeout=5)
        ticks = m.read_u64("tick_count")
        m.wait_for_memory("tick_count", lambda now: now >= ticks + 300, timeout=10)
        changed = m.read_u32("probe_register_changed")
        self.assertEqual(changed, 0, f"{CHANGED_NAMES[changed]} changed under an interrupt")

        at_loop = m.run_to("probe_registers_loop")
        m.cont()
        self.assertEqual({name: at_loop[name] for name in PROBE_REGISTERS},
                         dict(zip(PROBE_REGISTERS, expected)))
        self.assertEqual(at_loop["rsp"], m.read_u64("probe_expected_rsp") + 8)
        self.assertEqual(at_loop["eflags"], PROBE_FLAGS)
        self.assertEqual((at_loop["fs"], at_loop["gs"]), (X86.KERNEL_DATA_SELECTOR, NULL_SELECTOR))

        rounds = m.read_u64("probe_register_rounds")
        m.write_u32("probe_stop", 1)
        m.wait_for_memory("probes_done", lambda count: count == done + 1, timeout=5)
        self.assertGreater(m.read_u64("probe_register_rounds"), rounds)
        self.assertEqual(m.read_u32("probe_register_changed"), 0)


# The mouse stays on once enabled, and a stuck byte from it would block the
# keyboard too: it gets a machine of its own.
class Mouse(BringupMachine):
    def test_mouse_bytes_are_read_and_acknowledged(self):
        m = self.machine
        done = self.run_probe("probe_enable_mouse")
        m.wait_for_memory("probes_done", lambda count: count == done + 1, timeout=5)
        queued = m.read_u32("scancode_count")
        ticks = m.read_u64("tick_count")

        def move():
            for _ in range(6):
                m.mouse_move(4, -3)
                time.sleep(0.05)
        # A byte left unread or a missing end of interrupt (slave or
        # master) would let through one IRQ 12 at most.
        for _ in range(2):
            m.wait_for_hits(stub(m, X86.VECTOR_PS2_AUX), 6, during=move)
        # A master left without its end of interrupt would let through one
        # tick at most.
        m.wait_for_memory("tick_count", lambda now: now > ticks + 10, timeout=60)
        self.assertEqual(m.read_u32("scancode_count"), queued, "mouse bytes are not keys")
        # From main (outside every handler) no request is left in service.
        m.run_to("cpu_halt")
        in_service = re.findall(r"^pic[01]:.* isr=([0-9a-f]+)", m.hmp("info pic"), re.MULTILINE)
        self.assertEqual(in_service, ["00", "00"])


@unittest.skipUnless(os.path.exists(image_iso("quillbase")), "build/quillbase.iso is missing")
class TimerRate(unittest.TestCase):
    """The timer's rate in virtual time: under -icount shift=0 one guest
    instruction is one nanosecond, exactly, and the system kept busy by a
    command never halts, so the instruction count (QMP's query-replay) is
    the guest's clock."""

    def test_a_thousand_ticks_per_second_of_guest_time(self):
        with Machine("quillbase", qemu_args=ICOUNT, lifetime=900) as m:
            wait_ready(Booted(m))
            m.serial.send(b"while true do end\r")
            samples, start = [], m.read_u64("tick_count")
            for _ in range(2):
                m.wait_for_memory("tick_count", lambda ticks: ticks >= start + WINDOW_TICKS, timeout=600)
                m.pause()
                samples.append((m.read_u64("tick_count"), m.qmp.command("query-replay")["icount"]))
                m.cont()
                start = samples[-1][0]
        (ticks_before, before), (ticks_after, after) = samples
        rate = (ticks_after - ticks_before) * INSTRUCTIONS_PER_SECOND / (after - before)
        # Either end of the window may fall anywhere within a tick: 0.1 %
        # of its ticks.
        self.assertLessEqual(abs(rate / TICKS_PER_SECOND - 1), TICK_RATE_TOLERANCE,
                             f"{ticks_after - ticks_before} ticks in {after - before} instructions")


if __name__ == "__main__":
    unittest.main()
