"""Text drawn by the kernel shows the very pixels of the Lua road: one boot
of the real image (1024x768), a full console shown first with the built-in
putpixel and then with putpixel wrapped in a Lua function, which sends all
drawing back through Lua's per-pixel walk. The two screenshots match."""

import unittest

from harness import wait_until
from harness.booted_case import BootedCase, image_missing
from harness.console import CELL_ROWS, READOUT_Y, read_screen
from harness.lua_runner import run_lua
from promises import rows_at, wrap_at

KERNEL_ROAD, LUA_ROAD_SHOWN = "K", "M"
# The kernel road is shown until the test, done with its screenshots,
# moves the guest's clock to this tick (years away): the guest waits for
# the test, however slow the host.
LUA_ROAD_TICK = 1 << 40
# More putpixel calls than a frame of a full console makes: after twice as
# many a frame drawn wholly through the wrapper has been shown.
FRAME_CALLS = 400000
# The readout's cells, which end at the right edge: "memory usage: ",
# "kilobytes" and its trailing spaces, and a figure of up to seven digits.
# A figure one digit longer moves its start a cell to the left, and the
# two roads' heaps differ.
READOUT_WIDTH = 8 * (len("memory usage:  kilobytes     ") + 7)
SCREEN_SECONDS = 120
# The console's lines a character short of a scroll, at 1024x768, after
# the prompt that Ctrl+L leaves.
PROMPT = "> "
FULL_LINES = rows_at(768)
FULL_CHARACTERS = FULL_LINES * wrap_at(1024) - 1 - len(PROMPT)

# The demo squares stop, since their colours change from frame to frame. A
# task then fills the console a character short of a scroll, shows it with
# the built-in putpixel, and then through a Lua wrapper.
PROGRAM = """
local ended = coroutine.create(function() end)
coroutine.resume(ended)
for _, task in ipairs(require("tasks").list()) do
  if task.name:find("_rect$") then task.co = ended end
end
taskadd(function()
  local function sleep(ticks)
    local start = get_timer_ticks()
    while get_timer_ticks() < start + ticks do coroutine.yield() end
  end
  sleep(100)
  key_pressed(0x1D) key_pressed(0x26) key_pressed(0x9D)
  local text = "the quick brown fox jumps over the lazy dog 0123456789 "
  local count = %d
  io.write(text:rep(math.ceil(count / #text)):sub(1, count))
  io.flush()
  outb(0xE9, %d)
  while get_timer_ticks() < %d do coroutine.yield() end
  local kernel_putpixel, calls = putpixel, 0
  putpixel = function(...)
    calls = calls + 1
    return kernel_putpixel(...)
  end
  while calls < 2 * %d do coroutine.yield() end
  outb(0xE9, %d)
end, "fill")
""" % (FULL_CHARACTERS, ord(KERNEL_ROAD), LUA_ROAD_TICK, FRAME_CALLS,
       ord(LUA_ROAD_SHOWN))


def without_readout(shot):
    """The screenshot's rows with the readout's cells blanked: the Lua heap
    it shows moves between frames, and the console covers it only in part."""
    rows = [bytearray(shot.rgb[y * shot.width * 3:(y + 1) * shot.width * 3])
            for y in range(shot.height)]
    for y in range(READOUT_Y, READOUT_Y + CELL_ROWS):
        start = (shot.width - READOUT_WIDTH) * 3
        rows[y][start:] = bytes(len(rows[y]) - start)
    return rows


@unittest.skipIf(image_missing(), image_missing())
class TextRoads(BootedCase):
    def marked(self, mark):
        return mark in self.machine.debugcon_text()

    def steady_screen(self):
        """A screenshot of the full console equal to the one taken just
        before it. The mark comes before the display's next frame, so a
        steady screen of the console as it stood before is passed over."""
        shots = [without_readout(self.machine.screenshot())]

        def steady():
            shot = self.machine.screenshot()
            shots.append(without_readout(shot))
            return (shots[-1] == shots[-2] and len(read_screen(shot).lines) == FULL_LINES
                    and shot)
        return wait_until(steady, SCREEN_SECONDS, "a steady full console", interval=0.2)

    def test_full_console_matches_the_lua_road(self):
        status, message = run_lua(self.target, PROGRAM, "text_roads.lua")[1:]
        self.assertEqual((status, message), (0, ""))
        wait_until(lambda: self.marked(KERNEL_ROAD), SCREEN_SECONDS, "the full console")
        kernel = self.steady_screen()
        self.machine.write_u64("tick_count", LUA_ROAD_TICK)
        lines = read_screen(kernel).lines
        self.assertEqual(len(lines), FULL_LINES)
        self.assertTrue(lines[0].startswith(PROMPT + "the quick brown fox jumps over the lazy dog"), lines[0])
        wait_until(lambda: self.marked(LUA_ROAD_SHOWN), SCREEN_SECONDS, "a frame of the Lua road")
        lua = self.steady_screen()
        self.assertTrue(without_readout(kernel) == without_readout(lua),
                        "the two roads drew different screens")


if __name__ == "__main__":
    unittest.main()
