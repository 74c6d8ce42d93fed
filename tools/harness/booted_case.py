"""A unittest class whose steps share one boot of an image, driven through
quillbase-run's runner, and one boot for a single program file.

    @unittest.skipIf(image_missing(), image_missing())
    class Steps(BootedCase):
        def test_1(self):
            run_lua(self.target, 'print(1)', "one.lua")    # self.machine too

    stdout, status, message = boot_and_run("fixtures/prog.lua", "prog.lua", 600)
"""

import os
import unittest

from .lua_runner import Booted, run_lua, wait_ready
from .machine import Machine
from .paths import image_elf, image_iso

IMAGE = "quillbase"


def image_missing(image=IMAGE):
    """Why the image cannot boot, or None."""
    missing = [p for p in (image_elf(image), image_iso(image)) if not os.path.exists(p)]
    return f"{missing[0]} is not built" if missing else None


def boot_and_run(path, name, timeout):
    """Boots the image for one program: runs the Lua file at `path` as the
    file `name` within `timeout` seconds and returns run_lua's (standard
    output, status, message)."""
    with open(path, encoding="utf-8") as f:
        return boot_and_run_source(f.read(), name, timeout)


def boot_and_run_source(source, name, timeout, qemu_args=()):
    """boot_and_run for a program's text, on a machine given `qemu_args`
    too (a disk, say)."""
    with Machine(IMAGE, lifetime=timeout + 300, qemu_args=qemu_args) as machine:
        target = Booted(machine)
        wait_ready(target)
        return run_lua(target, source, name, timeout=timeout)


class BootedCase(unittest.TestCase):
    """Boots `image` once for the class, with `lifetime` seconds at most,
    and waits for its first frame."""

    image = IMAGE
    lifetime = 1800

    @classmethod
    def booting(cls):
        """Runs once the machine started, before its first frame."""

    @classmethod
    def setUpClass(cls):
        cls.machine = Machine(cls.image, lifetime=cls.lifetime).start()
        cls.booting()
        cls.target = Booted(cls.machine)
        try:
            wait_ready(cls.target)
        except BaseException:
            cls.target.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.target.close()
