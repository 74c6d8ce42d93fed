"""A person's session at the console of the real image (1024x768): look at
the first frame, type commands on the keyboard, read the screen back."""

import unittest

from harness import Machine, wait_until
from harness.booted_case import IMAGE, image_missing
from harness.console import CELL_WIDTH, CELL_ROWS, READOUT_Y, read_screen, wait_for_lines
from harness.lua_runner import Booted
from harness.squares import wait_for_square_changes
from harness.typist import send_batches, stroke_batches, type_keys, wipe
from promises import rows_at, wrap_at

BOOT_SECONDS = 90
# Each command line starts with it.
PROMPT = "> "
OUTPUT_SECONDS = 30
SESSION_SECONDS = 900

WHITE, MAGENTA = (255, 255, 255), (255, 0, 255)


class Session:
    """Typing and reading on a booted machine."""

    def __init__(self, machine):
        self.machine = machine
        self.keyboard = Booted(machine)

    def screen(self):
        return read_screen(self.machine.screenshot())

    def wait_for_first_frame(self):
        return wait_until(lambda: (lambda screen: screen.readout and screen)(self.screen()),
                          BOOT_SECONDS, "the first frame")

    def clear(self):
        wipe(self.keyboard)
        return self.wait_for_lines([PROMPT])

    def type(self, text):
        type_keys(self.keyboard, text)

    def wait_for_lines(self, lines, timeout=OUTPUT_SECONDS):
        """Waits until the console shows exactly `lines` (as shown)."""
        return wait_for_lines(self.machine.screenshot, lines, timeout)

    def run(self, command, output, timeout=OUTPUT_SECONDS):
        """Clears the console, types the command and Enter, and waits for
        its output lines under it and the next prompt."""
        self.clear()
        self.type(command + "\n")
        return self.wait_for_lines([PROMPT + command] + output + [PROMPT], timeout)


class SessionCase(unittest.TestCase):
    """One boot for the class, its steps run in the order of their names:
    `session` types and reads, `first` is the first frame's screen."""

    @classmethod
    def setUpClass(cls):
        cls.machine = Machine(IMAGE, lifetime=SESSION_SECONDS).start()
        cls.session = Session(cls.machine)
        try:
            cls.first = cls.session.wait_for_first_frame()
        except BaseException:
            cls.session.keyboard.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.session.keyboard.close()


@unittest.skipIf(image_missing(), image_missing())
class ConsoleSession(SessionCase):

    def test_1_first_frame(self):
        shot = self.machine.screenshot()
        w, h = shot.width, shot.height
        self.assertEqual((w, h), (1024, 768))
        for x, y in ((0, 0), (w - 1, 0), (0, h - 1), (w - 1, h - 1), (w // 2, 0), (0, h // 2),
                     (w - 1, h // 2), (w // 2, h - 1)):
            self.assertEqual(shot.pixel(x, y), WHITE, (x, y))
        self.assertNotEqual(shot.pixel(4, 4), MAGENTA)
        self.assertRegex(self.first.readout, r"^memory usage: \d+ kilobytes$")
        # Right-aligned: with its five blank cells its last cell ends at the edge.
        message_cells = len(self.first.readout) + 5
        left = w - CELL_WIDTH * message_cells
        lit = [x for x in range(left - 2 * CELL_WIDTH, w - 1) for y in range(READOUT_Y, READOUT_Y + CELL_ROWS)
               if shot.pixel(x, y) == WHITE]
        self.assertEqual(min(lit), left, "the readout's first lit column (of the m)")
        wait_for_square_changes(self.machine.screenshot)

    def test_2_print(self):
        self.session.run("print(1)", ["1"])

    def test_3_database(self):
        self.session.clear()
        self.session.type("db_test()\n")
        lines = wait_until(lambda: (lambda lines: len(lines) >= 6 and lines)(self.session.screen().lines),
                           OUTPUT_SECONDS, "db_test's lines")
        self.assertRegex(lines[1], r"^sqlite database \(0x[0-9a-f]+\)$")
        self.assertEqual(lines[2:], ["1 hello world", "2 hello lua", "3 hello sqlite3", PROMPT])
        self.session.run("db:exec(\"insert into test (data) values ('typed here')\")", ["0"])
        self.session.type("db_test()\n")
        wait_until(lambda: self.session.screen().lines[-2:] == ["4 typed here", PROMPT],
                   OUTPUT_SECONDS, "the new row")

    def test_4_backtick(self):
        for shown in (True, False):
            self.session.type("`")
            wait_until(lambda: (self.machine.screenshot().pixel(4, 4) == MAGENTA) == shown,
                       OUTPUT_SECONDS, f"the magenta border {'on' if shown else 'off'}")
            shot = self.machine.screenshot()
            w, h = shot.width, shot.height
            for x, y in ((4, 4), (w - 4, 4), (4, h - 4), (w - 4, h - 4), (w // 2, 4)):
                self.assertEqual(shot.pixel(x, y) == MAGENTA, shown, (x, y))

    def test_5_squares_move_while_a_command_runs(self):
        """A command that runs until Ctrl+C stops it: meanwhile every square
        shows more than one colour. The command waits for the test, so a
        slow host cannot end it before the squares were seen."""
        self.session.clear()
        self.session.type("while true do end\n")
        self.session.wait_for_lines([PROMPT + "while true do end", ""])
        wait_for_square_changes(self.machine.screenshot)
        send_batches(self.session.keyboard, stroke_batches([["ctrl", "c"]]))
        self.session.wait_for_lines(
            [PROMPT + "while true do end", '[string "while true do end..."]:1: interrupted', PROMPT])
        self.session.run("print(fib(25))", ["75025"], timeout=300)

    def test_6_failing_command(self):
        self.session.run("error('bad')", ["[string \"error('bad')...\"]:1: bad"])
        self.session.run("print(2)", ["2"])
        wait_for_square_changes(self.machine.screenshot)

    def test_7_files_round_trip_through_io(self):
        self.session.run("f=io.open('new','w') print(f:write('typed') == f, f:close())", ["true\ttrue"])
        self.session.run("print(io.open('new'):read('*a'), io.open('nofile'))",
                         ["typed\tnil\tnofile: No such file or directory\t2"])

    def test_8_wrap_and_scroll(self):
        shot = self.machine.screenshot()
        check_wrap_and_scroll(self, self.session, wrap_at(shot.width), rows_at(shot.height))


def check_wrap_and_scroll(test, session, wrap, rows):
    """A line of wrap - 1 characters and its newline stay on one line; one
    of wrap characters closes the line and leaves its newline alone on the
    next; past `rows` lines the console scrolls up a line at a time."""
    session.run(f"print(('w'):rep({wrap - 1}))", ["w" * (wrap - 1)])
    session.run(f"print(('w'):rep({wrap}))", ["w" * wrap, ""])
    last = rows + 4
    session.clear()
    session.type(f"for i=1,{last} do print(i) end\n")
    # The command's line, the lines of 1 to last and the empty current one
    # make last + 2 lines: the screen shows the rows at their end.
    session.wait_for_lines([str(i) for i in range(last - rows + 2, last + 1)] + [PROMPT])


if __name__ == "__main__":
    unittest.main()
