"""Ctrl+Alt+Del, typed on the keyboard, resets the machine from the
keyboard interrupt itself, whatever Lua is doing: here it spins in a
table.sort comparator, where nothing else stops it. The system then boots
anew, its globals gone."""

import unittest

from harness import Machine
from harness.booted_case import image_missing
from harness.keys import qcode_event
from harness.lua_runner import Booted, wait_ready

CTRL_ALT_DEL = ["ctrl", "alt", "delete"]
STUCK_TICKS = 300               # how long the comparator spins before the keys
OUTPUT_SECONDS = 60
BOOT_SECONDS = 120


@unittest.skipIf(image_missing(), image_missing())
class CtrlAltDel(unittest.TestCase):
    def test_ctrl_alt_del_resets_a_system_stuck_in_a_comparator(self):
        # The harness asks QEMU to stop on a reset; this test wants it done.
        with Machine(lifetime=400, timeout=30, qemu_args=["-action", "reboot=reset"]) as m:
            target = Booted(m)
            wait_ready(target)
            line = m.serial
            start = len(line.received)
            line.send(b'marker = "kept" print(marker)\r')
            line.wait_for(b"kept\r\n", line.wait_for(b"\r\n", start, OUTPUT_SECONDS), OUTPUT_SECONDS)
            stuck = b"table.sort({3, 2, 1}, function() while true do end end)"
            start = len(line.received)
            line.send(stuck + b"\r")
            line.wait_for(stuck + b"\r\n", start, OUTPUT_SECONDS)
            ticks = m.read_u64("tick_count")
            m.wait_for_memory("tick_count", lambda now: now >= ticks + STUCK_TICKS, timeout=60)

            before = m.read_u64("tick_count")
            m.send_events([qcode_event(key, True) for key in CTRL_ALT_DEL])
            m.send_events([qcode_event(key, False) for key in reversed(CTRL_ALT_DEL)])
            # The loader zero-fills the image's data again: the tick count
            # starts over.
            m.wait_for_memory("tick_count", lambda now: 0 < now < before, timeout=BOOT_SECONDS,
                              message="a new boot's tick count")
            wait_ready(target)
            start = len(line.received)
            line.send(b"print(marker, 6 * 7)\r")
            line.wait_for(b"nil\t42\r\n", start, OUTPUT_SECONDS)


if __name__ == "__main__":
    unittest.main()
