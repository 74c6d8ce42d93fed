"""Programs from the disk, end to end: quillbase-disk puts /init.lua and
modules in /lib (one as /lib/pkg/init.lua) on a scratch image, and the
system, booted from it, runs /init.lua as the task "init", whose require
finds /lib's modules. An init that loops, raises, does not compile or calls
os.exit(3) ends in one line, and after each, on a fresh boot, the console
answers print(6*7) on the serial line and the screen. A module a program
writes to /lib is found by require on the next boot."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import Machine, wait_until
from harness.booted_case import boot_and_run_source, image_missing
from harness.console import read_screen
from harness.disks import MIB, drive_args, scratch_image
from harness.lua_runner import Booted, wait_ready
from harness.paths import source_dir
from harness.typist import send_batches, stroke_batches

TOOL = os.path.join(source_dir(), "tools", "quillbase-disk")
STEP_SECONDS = 240
# Boots at once, each one QEMU: few enough beside ctest's other jobs.
BOOTS_AT_ONCE = 2
FIRST_PROMPT = re.compile(rb"Quillbase \d+\.\d+ on Lua 5\.2\r\n> ")
KEYBOARD_CTRL_C = [["ctrl", "c"]]
ANSWER = (b"print(6*7)", b"print(6*7)\r\n42\r\n> ")

# The modules every image holds, put by the tool.
DIRECTORIES = ("/lib", "/lib/pkg")
MODULES = {
    "/lib/greeting.lua": b"return { text = 'from /lib/greeting.lua' }\n",
    "/lib/pkg/init.lua": b"return { text = 'from /lib/pkg/init.lua' }\n",
}

# Each case: /init.lua, then its steps, each what to send (a command line,
# key chords, or none to only wait) and what the serial line shows after
# it. From the first prompt on, the serial line shows these and nothing
# else, so each ending is its one line.
CASES = {
    "an init that requires /lib's modules and ends": (
        b'local greeting, pkg = require("greeting"), require("pkg")\n'
        b"print(greeting.text, pkg.text, 'in the main thread:', select(2, coroutine.running()))\n",
        [(None, b"from /lib/greeting.lua\tfrom /lib/pkg/init.lua\tin the main thread:\tfalse\r\n"),
         ANSWER],
    ),
    # Ctrl+C comes once init says it runs, so it finds init, not a task yet
    # to start; the console answers while init loops, as well as after.
    "an init that loops, stopped by Ctrl+C with no command running": (
        b"print('init loops') while true do end\n",
        [(None, b"init loops\r\n"),
         ANSWER,
         (KEYBOARD_CTRL_C, b"init: interrupted\r\n"),
         ANSWER],
    ),
    "an init that raises": (
        b"print('init raises')\nerror('init failed')\n",
        [(None, b"init raises\r\n/init.lua:2: init failed\r\n"), ANSWER],
    ),
    "an init with a syntax error": (
        b"print('never shown'\nx = = 1\n",
        [(None, b"/init.lua:2: ')' expected (to close '(' at line 1) near 'x'\r\n"), ANSWER],
    ),
    "an init that calls os.exit(3)": (
        b"print('init exits') os.exit(3) print('after the exit')\n",
        [(None, b"init exits\r\nexit status 3\r\n"), ANSWER],
    ),
}

WRITE_MODULE = """
local lfs = require("lfs")
assert(lfs.mkdir("/lib"))
local f = assert(io.open("/lib/written_here.lua", "w"))
f:write("return { text = 'written by the guest' }\\n")
assert(f:close())
print("written")
"""
REQUIRE_MODULE = 'print(require("written_here").text)\n'


def tool(image, *arguments):
    done = subprocess.run([TOOL, image, *arguments], capture_output=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"quillbase-disk {' '.join(arguments)}: {done.stderr.decode()}")


def image_with(directory, files):
    """A scratch image in `directory` holding the directories and `files`
    (path: bytes), put by the tool."""
    image = scratch_image(directory, 8 * MIB)
    for path in DIRECTORIES:
        tool(image, "mkdir", path)
    local = os.path.join(directory, "local")
    for path, data in files.items():
        with open(local, "wb") as f:
            f.write(data)
        tool(image, "put", local, path)
    return image


def past_first_prompt(received):
    found = FIRST_PROMPT.search(received)
    return found and found.end()


def send(line, target, what):
    """Key chords go in batches, each once the one before is taken, but for
    the last, which the keyboard task takes while init runs."""
    if isinstance(what, list):
        batches = stroke_batches(what)
        send_batches(target, batches[:-1])
        target.send_events(batches[-1])
    elif what is not None:
        line.send(what + b"\r")


def boot_init(init, steps):
    """Boots a fresh image holding `init` as /init.lua and the modules, takes
    the steps; gives the serial line from the first prompt on and the
    screen's lines."""
    directory = tempfile.mkdtemp(prefix="qb-init-")
    try:
        image = image_with(directory, {**MODULES, "/init.lua": init})
        with Machine(lifetime=len(steps) * STEP_SECONDS + 300,
                     qemu_args=drive_args(image, "virtio")) as machine:
            target = Booted(machine)
            try:
                wait_ready(target)
                line = machine.serial
                first = start = line.wait(past_first_prompt, STEP_SECONDS, "the first prompt")
                for what, answer in steps:
                    send(line, target, what)
                    start = line.wait_for(answer, start, STEP_SECONDS)
                screen = wait_until(lambda: (lambda lines: "42" in lines and lines)(
                    read_screen(machine.screenshot()).lines), STEP_SECONDS, "42 on the screen")
                return bytes(line.received)[first:], screen
            finally:
                target.close()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def boot_program(image, program):
    stdout, status, message = boot_and_run_source(program, "program.lua", STEP_SECONDS,
                                                  drive_args(image, "virtio"))
    if (status, message) != (0, ""):
        raise AssertionError(f"the program failed: {status} {message}\n{stdout.decode()}")
    return stdout.decode()


@unittest.skipIf(image_missing(), image_missing())
class InitFromTheDisk(unittest.TestCase):
    def test_each_init_ends_in_its_lines_and_the_console_answers(self):
        with ThreadPoolExecutor(BOOTS_AT_ONCE) as pool:
            outcomes = {name: pool.submit(boot_init, init, steps)
                        for name, (init, steps) in CASES.items()}
            for name, outcome in outcomes.items():
                with self.subTest(name):
                    serial, screen = outcome.result()
                    self.assertEqual(serial, b"".join(answer for _, answer in CASES[name][1]))
                    self.assertIn("print(6*7)\n42\n", "\n".join(screen) + "\n", screen)

    def test_a_module_written_to_lib_is_required_on_the_next_boot(self):
        directory = tempfile.mkdtemp(prefix="qb-init-")
        self.addCleanup(shutil.rmtree, directory, True)
        image = scratch_image(directory, 8 * MIB)
        self.assertEqual(boot_program(image, WRITE_MODULE), "written\n")
        self.assertEqual(boot_program(image, REQUIRE_MODULE), "written by the guest\n")


if __name__ == "__main__":
    unittest.main()
