"""The command line under a careless or hostile user, on the real image
(1024x768): Ctrl+C, keys typed while a command runs, error values that
fail to print, loader asked for the main chunk, long commands and output
standing on the line. Each step leaves the console answering."""

import unittest

from harness.typist import send_batches, stroke_batches
from promises import wrap_at
from test_userland_session import OUTPUT_SECONDS, PROMPT, SessionCase, image_missing

CTRL_C = [["ctrl", "c"]]
WRAP = wrap_at(1024)
FIB_SECONDS = 600


@unittest.skipIf(image_missing(), image_missing())
class CommandLine(SessionCase):
    def steps(self, *steps, timeout=OUTPUT_SECONDS):
        """From a clear console, each step types its text (a string) or key
        chords (a list), then waits for the lines the console shows."""
        self.session.clear()
        for typed, lines in steps:
            if isinstance(typed, str):
                self.session.type(typed)
            else:
                send_batches(self.session.keyboard, stroke_batches(typed))
            self.session.wait_for_lines(lines, timeout)

    def test_1_ctrl_c_stops_an_endless_loop(self):
        self.steps(("while true do end\n", [PROMPT + "while true do end", ""]),
                   (CTRL_C, [PROMPT + "while true do end", '[string "while true do end..."]:1: interrupted',
                             PROMPT]))
        self.session.run("print(1+1)", ["2"])

    def test_2_keys_typed_during_a_command_wait_for_its_end(self):
        self.steps(("print(fib(28))\n", [PROMPT + "print(fib(28))", ""]),
                   ("print(2+3)\n", [PROMPT + "print(fib(28))", "317811", PROMPT + "print(2+3)", "5", PROMPT]),
                   timeout=FIB_SECONDS)

    def test_3_error_values_whose_tostring_fails(self):
        for tostring in ("function() error('x') end", "function() return {} end"):
            self.session.run("error(setmetatable({}, {__tostring = %s}))" % tostring,
                             ["(error object is a table value)"])
        self.session.run("print(3)", ["3"])

    def test_4_loader_does_not_run_the_main_chunk_again(self):
        self.session.run("print(loader(''))", ["nil\tnot a module"])
        self.session.run("print(4)", ["4"])

    def test_5_a_command_longer_than_a_line_runs_whole(self):
        command = "print(" + "1+" * 71 + "1)"     # longer than a line, shorter than two
        shown = PROMPT + command
        self.steps((command + "\n", [shown[:WRAP], shown[WRAP:], "72", PROMPT]))

    def test_6_output_on_the_line_is_not_part_of_the_next_command(self):
        self.steps(("io.write('xxxx') io.flush()\n", [PROMPT + "io.write('xxxx') io.flush()", "xxxx" + PROMPT]),
                   ("print(1)\n", [PROMPT + "io.write('xxxx') io.flush()", "xxxx" + PROMPT + "print(1)", "1",
                                   PROMPT]))

if __name__ == "__main__":
    unittest.main()
