"""The console reader on synthetic screens, drawn here from font.lua the way
the main chunk draws its frames. No QEMU."""

import unittest

from harness import Screenshot
from harness.console import (CELL_WIDTH, CURSOR_ABOVE, CURSOR_HEIGHT, LINE_HEIGHT, PAD_X, READOUT_Y,
                             load_font, read_console, read_screen)

WHITE, BLACK, MAGENTA = (255, 255, 255), (0, 0, 0), (255, 0, 255)
GLYPHS = {g.char: g.rows for g in load_font()}


class Frame:
    """A back buffer with the chunk's drawing primitives."""

    def __init__(self, width=1024, height=768):
        self.width, self.height = width, height
        self.pixels = bytearray(width * height * 3)

    def put(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            at = (y * self.width + x) * 3
            self.pixels[at:at + 3] = bytes(colour)

    def rectangle(self, x, y, width, height, colour):
        for i in range(width + 1):
            self.put(x + i, y, colour)
            self.put(x + i, y + height, colour)
        for i in range(height + 1):
            self.put(x, y + i, colour)
            self.put(x + width, y + i, colour)

    def text(self, x, y, text):
        for i, char in enumerate(text):
            for row, pixels in enumerate(GLYPHS.get(char, ())):
                for column, pixel in enumerate(pixels):
                    self.put(x + CELL_WIDTH * i + column, y + row, WHITE if pixel == "." else BLACK)

    def console(self, lines, magenta=False, readout="memory usage: 345 kilobytes     "):
        """A whole frame: border, readout, console lines and cursor."""
        self.rectangle(0, 0, self.width - 1, self.height - 1, WHITE)
        if magenta:
            self.rectangle(4, 4, self.width - 8, self.height - 8, MAGENTA)
        self.text(self.width - CELL_WIDTH * len(readout), READOUT_Y, readout)
        for n, line in enumerate(lines, 1):
            self.text(PAD_X, LINE_HEIGHT * n, line)
        self.rectangle(PAD_X + CELL_WIDTH * len(lines[-1]), LINE_HEIGHT * len(lines) - CURSOR_ABOVE,
                       1, CURSOR_HEIGHT - 1, WHITE)
        return self

    def squares(self, shade=77):
        w = self.width
        self.rectangle(w - 420, 100, 100, 100, (shade, 0, 0))
        self.rectangle(w - 410, 110, 100, 100, (0, shade, 0))
        self.rectangle(w - 400, 120, 100, 100, (0, 0, shade))
        return self

    def ppm(self):
        return b"P6\n%d %d\n255\n" % (self.width, self.height) + bytes(self.pixels)


class ConsoleReaderTest(unittest.TestCase):
    def test_every_glyph_reads_back_in_any_neighbourhood(self):
        chars = "".join(sorted(GLYPHS))
        lines = [chars, chars[::-1], "m" + "m".join(chars), "print(1)", "1", ""]
        lines = [line[:113] for line in lines]
        text, cursor = read_console(Frame().console(lines).ppm())
        self.assertEqual(text, [line.rstrip() for line in lines[:-1]] + [""])
        self.assertEqual(cursor, (0, 6))

    def test_squares_magenta_and_readout_are_not_text(self):
        lines = ["one", "", "three"] + [""] * 6 + ["line ten", "eleven", "db_test()"]
        frame = Frame().console(lines, magenta=True).squares()
        screen = read_screen(frame.ppm())
        self.assertEqual(screen.lines, lines)
        self.assertEqual(screen.cursor, (9, 12))
        self.assertEqual(screen.readout, "memory usage: 345 kilobytes")

    def test_text_over_the_squares_and_under_them(self):
        # Usually the squares are drawn before the console; a preempted
        # frame may get them over the text, hiding a row and a few columns.
        over = "x" * 74 + "over the squares" + "y" * 20
        under = "z" * 74 + "0123456789" * 3
        for line, squares_last in ((over, False), (under, True)):
            frame = Frame()
            if not squares_last:
                frame.squares()
            frame.console([""] * 6 + [line, ""])
            if squares_last:
                frame.squares()
            lines, cursor = read_console(frame.ppm())
            self.assertEqual(lines[6], line)
            self.assertEqual(cursor, (0, 8))

    def test_chars_without_glyphs_are_blank_cells_and_trailing_space_stays(self):
        lines, cursor = read_console(Frame(640, 480).console(["\x7f\tb", "ok  "]).ppm())
        self.assertEqual(lines, ["  b", "ok  "])
        self.assertEqual(cursor, (4, 2))

    def test_a_screen_without_console_reads_empty(self):
        frame = Frame(800, 600)
        frame.rectangle(0, 0, 799, 599, WHITE)
        screen = read_screen(frame.ppm())
        self.assertEqual((screen.lines, screen.cursor, screen.readout), ([], None, None))

    def test_screenshot_and_path_inputs(self):
        ppm = Frame(640, 480).console(["abc"]).ppm()
        self.assertEqual(read_console(Screenshot.from_ppm(ppm)), (["abc"], (3, 1)))


if __name__ == "__main__":
    unittest.main()
