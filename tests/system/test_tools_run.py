"""tools/quillbase-run: a Lua file sent to the real system over the serial
line in raw mode, run as `lua FILE` runs it, its standard output taken back
exactly. What it prints, its exit status and its error message are
compared with Debian's lua5.2 running the same file, and so is what it
writes to standard error."""

import os
import subprocess
import tempfile
import unittest

from harness import Machine, image_iso, reference, source_dir
from harness.lua_runner import Booted, ProgramTimeout, file_source, run_lua, wait_ready
from harness.serial import escape, unframe

FIXTURE = os.path.join(os.path.dirname(__file__), "fixtures", "run_every_char.lua")
RUN = os.path.join(source_dir(), "tools", "quillbase-run")
TIMED_OUT = 124


@unittest.skipUnless(os.path.exists(image_iso("quillbase")), "build/quillbase.iso is missing")
@unittest.skipIf(reference.missing(), reference.missing())
class QuillbaseRun(unittest.TestCase):
    def test_every_character_class_round_trips(self):
        result = subprocess.run([RUN, FIXTURE], capture_output=True, timeout=240)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertEqual(result.stdout, reference.run_file(FIXTURE).stdout)

    def test_standard_error_goes_to_standard_error(self):
        source = ('io.write("out 1\\n") io.stderr:write("err 1\\n") print("out 2")\n'
                  'io.stderr:write("err \\1\\4\\14\\15\\16 2\\r\\n", 3, "\\n")\n'
                  'io.write("\\14\\15\\16 out 3\\r\\n") io.stderr:write("no newline")\n')
        with tempfile.TemporaryDirectory() as cwd:
            with open(os.path.join(cwd, "streams.lua"), "w") as f:
                f.write(source)
            expected = subprocess.run([reference.REFERENCE_LUA, "streams.lua"], cwd=cwd,
                                      capture_output=True, timeout=60)
            result = subprocess.run([RUN, "streams.lua"], cwd=cwd, capture_output=True, timeout=240)
        self.assertEqual(expected.returncode, 0, expected.stderr)
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (expected.stdout, expected.stderr, 0))

    def test_exit_status_and_output_so_far_of_a_program_that_runs_too_long(self):
        with tempfile.TemporaryDirectory() as cwd:
            with open(os.path.join(cwd, "spins.lua"), "w") as f:
                f.write('print("before the loop")\nwhile true do end\n')
            result = subprocess.run([RUN, "spins.lua", "--timeout", "20"], cwd=cwd,
                                    capture_output=True, timeout=300)
        self.assertEqual(result.returncode, TIMED_OUT, result.stderr.decode(errors="replace"))
        self.assertEqual(result.stdout, b"before the loop\n")
        self.assertIn(b"the program to end", result.stderr)

    def test_os_exit_gives_the_tool_its_status(self):
        with tempfile.TemporaryDirectory() as cwd:
            with open(os.path.join(cwd, "exits.lua"), "w") as f:
                f.write('io.write("flushed") os.exit(7)\nprint("never")\n')
            result = subprocess.run([RUN, "exits.lua"], cwd=cwd, capture_output=True, timeout=240)
        self.assertEqual((result.stdout, result.returncode), (b"flushed", 7),
                         result.stderr.decode(errors="replace"))

    def test_runs_as_the_reference_interpreter_runs_files(self):
        """One boot; each case is also a file that lua5.2 runs."""
        cases = [
            ("runs.lua", 'print("Fine")', ()),
            ("raises.lua", 'io.write("before ")\nerror("Boom")', ()),
            ("does_not_compile.lua", "x = = 1", ()),
            ("names_itself.lua", "print(debug.getinfo(1).source, arg[0], ...)\n"
                                 "print(pcall(error, 'where', 1))\nerror('at line 3')", ("one", "two")),
            ("error_object.lua", "error(setmetatable({}, {__tostring = function() return 'Told' end}))", ()),
            ("shebang.lua", "#!/usr/bin/lua5.2\nprint(debug.getinfo(1, 'l').currentline)", ()),
            ("exits_3.lua", 'io.write("kept") os.exit(3)', ()),
            ("exits_true.lua", "print(1) os.exit(true) print(2)", ()),
            ("exits_false.lua", "os.exit(false)", ()),
            ("exits_nan.lua", "print(1) os.exit(0/0)", ()),
            ("exits_infinite.lua", "os.exit(1/0)", ()),
            ("exits_wide.lua", "os.exit(2^32 + 3)", ()),
            ("exits_negative.lua", "os.exit(-2.7)", ()),
            ("exits_plain.lua", "for i = 1, 3 do io.write(i, ' ') end os.exit()", ()),
            ("exits_inside.lua", "print(pcall(function() coroutine.wrap(os.exit)(4) end))", ()),
            ("after_exits.lua", 'print(1 + 1)', ()),
        ]
        with Machine(lifetime=600) as machine:
            target = Booted(machine)
            wait_ready(target)
            for name, source, args in cases:
                with self.subTest(name):
                    stdout, status, message = run_lua(target, source, name, timeout=60, args=args)
                    expected = reference.run_source(source, name, args)
                    # A process's status is the low byte of its code.
                    self.assertEqual((stdout, status % 256), (expected.stdout, expected.status))
                    self.assertEqual(message.partition("\n")[0], expected.message)
            with self.subTest("a task an earlier program left running does not reach the tool"):
                run_lua(target, "taskadd(function() while true do print('tick from a task') "
                                "local t = get_timer_ticks() "
                                "while get_timer_ticks() - t < 20 do coroutine.yield() end end end)",
                        "leaves_a_task.lua", timeout=60)
                # The task ticks about ten times while this program runs.
                stdout, status, _ = run_lua(target, "local t = get_timer_ticks() "
                                            "while get_timer_ticks() - t < 200 do end print('mine')",
                                            "after_the_task.lua", timeout=120)
                self.assertEqual((stdout, status), (b"mine\n", 0))
            with self.subTest("a run past its time keeps what it wrote"):
                with self.assertRaises(ProgramTimeout) as raised:
                    run_lua(target, 'print("started") while true do end', "spins.lua", timeout=10)
                self.assertEqual(raised.exception.output, b"started\n")


class Encoding(unittest.TestCase):
    def test_raw_mode_framing_round_trips(self):
        """Output as the system frames it: escaped, "\\n" sent as "\\r\\n"."""
        data = bytes(range(256)) + b"\r\n\n\r\x10\x04\x10"
        on_line = escape(data).replace(b"\n", b"\r\n")
        self.assertEqual(unframe(on_line + b"\x04exit 0\x04>"), [data, b"exit 0", b">"])

    def test_file_source_drops_what_the_interpreter_skips(self):
        cases = [
            (b"print(1)\n", b"print(1)\n"),
            (b"#!/usr/bin/lua\nprint(2)\n", b"\nprint(2)\n"),
            (b"\xef\xbb\xbf# comment\nprint(3)", b"\nprint(3)"),
            (b"#only", b""),
            (b"x = 1 # 2", b"x = 1 # 2"),
        ]
        for data, compiled in cases:
            with self.subTest(data=data):
                self.assertEqual(file_source(data), compiled)


if __name__ == "__main__":
    unittest.main()
