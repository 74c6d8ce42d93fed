"""The command line's keys on the real image (1024x768): Shift, Caps Lock,
the keypad and the extended keys through QMP, read back from the screen;
a terminal's escape sequences through the serial line, with the bytes it
is sent to redraw the line."""

import unittest

from harness.keys import qcode_event, qcodes_for_char
from harness.typist import send_batches, stroke_batches
from test_userland_session import OUTPUT_SECONDS, PROMPT, SessionCase, image_missing

WIPE = b"\x0c"


def chords(*keys):
    """Key chords: a string types its characters, a list is one chord."""
    strokes = []
    for key in keys:
        if isinstance(key, str):
            strokes += [qcodes_for_char(char) for char in key]
        else:
            strokes.append(key)
    return strokes


@unittest.skipIf(image_missing(), image_missing())
class CommandLineKeys(SessionCase):
    def press(self, *keys):
        send_batches(self.session.keyboard, stroke_batches(chords(*keys)))

    def wait_for_screen(self, lines, cursor):
        """Waits for `lines` (the last one read up to the cursor) with the
        cursor at (column, line)."""
        screen = self.session.wait_for_lines(lines)
        self.assertEqual(screen.cursor, cursor)

    def test_1_shift_gives_capitals_and_symbols(self):
        command = 'print("Hello, " .. ("World"):upper() .. "!", 1 ~= 2, "@#$%^&|?~")'
        self.session.run(command, ["Hello, WORLD!\ttrue\t@#$%^&|?~"])

    def test_2_caps_lock_flips_letters_only(self):
        """Caps Lock pressed and released: a held one repeats, and flips once."""
        tap = [[qcode_event("caps_lock", True), qcode_event("caps_lock", False)]]
        self.session.clear()
        self.press("print('")
        send_batches(self.session.keyboard, tap)
        self.press("abc1")
        send_batches(self.session.keyboard, tap)
        self.press("d')\n")
        self.session.wait_for_lines([PROMPT + "print('ABC1d')", "ABC1d", PROMPT])

    def test_3_keypad_types_digits_and_operators(self):
        self.session.clear()
        self.press("print(", ["kp_1"], ["kp_add"], ["kp_2"], ["kp_multiply"], ["kp_3"],
                   ["kp_subtract"], ["kp_8"], ["kp_divide"], ["kp_4"], ["kp_add"], ["kp_0"],
                   ["kp_decimal"], ["kp_5"], ")", ["kp_enter"])
        self.session.wait_for_lines([PROMPT + "print(1+2*3-8/4+0.5)", "5.5", PROMPT])

    def test_4_extended_keys_edit_the_line(self):
        self.session.clear()
        self.press("prnt(4)", ["home"], ["right"], ["right"], "i")
        self.wait_for_screen([PROMPT + "pri"], (len(PROMPT) + 3, 1))
        self.press(["end"], ["left"], ["backspace"], "44", ["left"], ["delete"])
        self.wait_for_screen([PROMPT + "print(4"], (len(PROMPT) + 7, 1))
        self.press(["ctrl", "e"], "\n")
        self.session.wait_for_lines([PROMPT + "print(4)", "4", PROMPT])

    def test_5_up_brings_back_the_last_command(self):
        self.session.clear()
        self.press(["up"])
        self.wait_for_screen([PROMPT + "print(4)"], (len(PROMPT) + 8, 1))
        self.press(["backspace"], ["backspace"], "5)\n")
        self.session.wait_for_lines([PROMPT + "print(5)", "5", PROMPT])

    def test_6_tab_completes_a_field(self):
        self.session.clear()
        self.press("print(string.rev", ["tab"], "('ab'))\n")
        self.session.wait_for_lines([PROMPT + "print(string.reverse('ab'))", "ba", PROMPT])

    def test_7_a_terminal_edits_with_escape_sequences(self):
        """Home, Right, End, Left, DEL and Up as a terminal sends them; the
        terminal is sent the edits as moves, the changed text and erases."""
        line = self.machine.serial
        start = len(line.received)
        line.send(WIPE)
        line.wait_for(PROMPT.encode(), start, OUTPUT_SECONDS)
        self.session.wait_for_lines([PROMPT])
        for sent, answer, lines in (
            (b"prnt(7)\x1b[H\x1b[C\x1b[Ci\x1b[F\x1b[D\x7f8\r",
             b"prnt(7)\x1b[7D\x1b[1C\x1b[1Cint(7)\x1b[5D\x1b[5C\b\b)\x1b[K\b8)\b\x1b[1C\r\n8\r\n> ",
             [PROMPT + "print(8)", "8", PROMPT]),
            (b"\x1b[A\x15print(9)\r", b"print(8)\x1b[8D\x1b[Kprint(9)\r\n9\r\n> ",
             [PROMPT + "print(8)", "8", PROMPT + "print(9)", "9", PROMPT]),
        ):
            start = len(line.received)
            line.send(sent)
            line.wait(lambda received: len(received) >= start + len(answer), OUTPUT_SECONDS,
                      "the answer to %r" % sent)
            self.assertEqual(line.received[start:start + len(answer)], answer)
            self.session.wait_for_lines(lines)

if __name__ == "__main__":
    unittest.main()
