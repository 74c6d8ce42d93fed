"""The console's wrap and scroll points at the smaller video modes, one boot
each (1024x768 is a step of the session test)."""

import unittest

import test_userland_session as steps
from harness import Machine
from promises import NO_DISK_LINE, rows_at, wrap_at

MODES = ("640x480", "800x600")


@unittest.skipIf(steps.image_missing(), steps.image_missing())
class VideoModes(unittest.TestCase):
    def test_wrap_and_scroll_follow_the_display_size(self):
        for video in MODES:
            with self.subTest(video=video), \
                    Machine(steps.IMAGE, video=video, lifetime=steps.SESSION_SECONDS) as machine:
                session = steps.Session(machine)
                first = session.wait_for_first_frame()
                shot = machine.screenshot()
                self.assertEqual("%dx%d" % (shot.width, shot.height), video)
                self.assertEqual(first.lines, [NO_DISK_LINE, steps.PROMPT])
                steps.check_wrap_and_scroll(self, session, wrap_at(shot.width), rows_at(shot.height))


if __name__ == "__main__":
    unittest.main()
