"""A unittest class whose steps share one boot of an image, driven through
quillbase-run's runner.

    @unittest.skipIf(image_missing(), image_missing())
    class Steps(BootedCase):
        def test_1(self):
            run_lua(self.target, 'print(1)', "one.lua")    # self.machine too
"""

import os
import unittest

from .lua_runner import Booted, wait_ready
from .machine import Machine
from .paths import image_elf, image_iso

IMAGE = "quillbase"


def image_missing(image=IMAGE):
    """Why the image cannot boot, or None."""
    missing = [p for p in (image_elf(image), image_iso(image)) if not os.path.exists(p)]
    return f"{missing[0]} is not built" if missing else None


class BootedCase(unittest.TestCase):
    """Boots `image` once for the class, with `lifetime` seconds at most,
    and waits for its first frame."""

    image = IMAGE
    lifetime = 1800

    @classmethod
    def setUpClass(cls):
        cls.machine = Machine(cls.image, lifetime=cls.lifetime).start()
        cls.target = Booted(cls.machine)
        try:
            wait_ready(cls.target)
        except BaseException:
            cls.target.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.target.close()
