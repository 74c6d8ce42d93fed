"""The console read back from a screenshot: its lines of text, the cursor
and the memory readout, by matching character cells against the glyphs of
userland/font.lua.

    lines, cursor = read_console(machine.screenshot())   # or PPM bytes, or a path
    screen = read_screen(shot)   # ScreenText(lines, cursor, readout)
    as_shown("print(6 * 7)")     # "print(6   7)": how a typed line reads back

Line n (from 1) has its top at y = LINE_HEIGHT * n, x from PAD_X, one cell
of CELL_WIDTH pixels per character; the cursor is a white bar 2 pixels wide
and CURSOR_HEIGHT high at x = PAD_X + CELL_WIDTH * col, y = LINE_HEIGHT * n -
CURSOR_ABOVE.
Only white pixels are text. Black ones are background or a glyph's unlit
pixels; every other colour (the squares, the magenta border) is unknown and
left out of the comparison, as are the white border's pixels, so a square
drawn across a letter still reads as that letter. A cell that matches no
glyph well reads as "?"; characters without a glyph read as spaces.
"""

import re
from dataclasses import dataclass

from .errors import Timeout
from .machine import wait_until
from .paths import source_dir
from .screen import Screenshot


# The console's layout is the userland's: its constants are read from the
# modules that hold them.
def _constant(module, name, value=r"(\d+)"):
    with open(f"{source_dir()}/userland/{module}.lua") as source:
        return int(re.search(rf"^local {name} = {value}$", source.read(), re.MULTILINE).group(1))


PAD_X = _constant("display", "PAD_X")
LINE_HEIGHT = _constant("draw", "LINE_HEIGHT")
CELL_WIDTH = _constant("draw", "CELL_WIDTH")
CURSOR_HEIGHT = _constant("display", "CURSOR_HEIGHT")
CURSOR_ABOVE = _constant("display", "CURSOR_ABOVE")      # the cursor's top lies this far above its line's
READOUT_Y = _constant("display", "READOUT_Y")
CELL_ROWS = 13                  # the font's tallest glyphs
UNKNOWN_CHAR = "?"

_ENTRY = re.compile(r"""\[\s*("(?:[^"\\]|\\.)"|'(?:[^'\\]|\\.)')\s*\]\s*=\s*\[(=*)\[\n(.*?)\]\2\]""",
                    re.DOTALL)
_READOUT = re.compile(r"memory usage: \d+ kilobytes +$")


@dataclass(frozen=True)
class Glyph:
    char: str
    rows: tuple                 # the glyph's rows of "." and " "
    mask: int                   # lit pixels inside one cell, bit row * 8 + column
    lit: int                    # how many


@dataclass
class ScreenText:
    lines: list                 # console lines as text, line 1 first, up to the cursor's
    cursor: tuple               # (col, row): cell from 0, line from 1; None if not shown
    readout: str                # the memory readout's text without its padding, or None


def parse_font(source):
    """The glyphs of a font module's source: {char: rows}."""
    glyphs = {}
    for key, _, body in _ENTRY.findall(source):
        char = key[1:-1]
        if char.startswith("\\"):
            char = char[1:]
        glyphs[char] = tuple(body.split("\n")[:-1])
    return glyphs


def _cell_mask(rows):
    mask = 0
    for row, text in enumerate(rows[:CELL_ROWS]):
        for column, pixel in enumerate(text[:CELL_WIDTH]):
            if pixel == ".":
                mask |= 1 << (row * CELL_WIDTH + column)
    return mask


_font_cache = {}


def load_font(path=None):
    """The glyphs of userland/font.lua (or `path`), fewest lit pixels first,
    so that ties go to the simpler glyph and the space comes first."""
    path = path or f"{source_dir()}/userland/font.lua"
    if path not in _font_cache:
        with open(path) as f:
            glyphs = [Glyph(c, rows, _cell_mask(rows), bin(_cell_mask(rows)).count("1"))
                      for c, rows in parse_font(f.read()).items()]
        _font_cache[path] = sorted(glyphs, key=lambda g: (g.lit, g.char))
    return _font_cache[path]


class _Pixels:
    """White and known (white or black) flags of a screenshot, row by row,
    with the outermost ring of pixels (the white border) unknown."""

    def __init__(self, shot):
        self.width, self.height = shot.width, shot.height
        self._shot = shot
        self._rows = {}
        self.hidden = {}            # y -> first x that is unknown on that row

    def row(self, y):
        if y not in self._rows:
            start = y * self.width * 3
            data = self._shot.rgb[start:start + self.width * 3]
            channels = list(zip(data[0::3], data[1::3], data[2::3]))
            white = [r & g & b == 255 for r, g, b in channels]
            known = [r | g | b == 0 or w for (r, g, b), w in zip(channels, white)]
            if y in (0, self.height - 1):
                known = [False] * self.width
            elif known:
                known[0] = known[-1] = False
            self._rows[y] = (white, known)
        return self._rows[y]

    def white(self, x, y):
        return 0 <= x < self.width and 0 <= y < self.height and self.row(y)[0][x]

    def cell(self, x0, y0):
        """(white, known) bit masks of the cell whose top left is (x0, y0)."""
        white_mask = known_mask = 0
        for row in range(CELL_ROWS):
            y = y0 + row
            if not 0 <= y < self.height:
                continue
            white, known = self.row(y)
            hidden = self.hidden.get(y, self.width)
            for column in range(CELL_WIDTH):
                x = x0 + column
                if 0 <= x < min(self.width, hidden) and known[x]:
                    bit = 1 << (row * CELL_WIDTH + column)
                    known_mask |= bit
                    if white[x]:
                        white_mask |= bit
        return white_mask, known_mask


def _match(pixels, x0, y0, font):
    white, known = pixels.cell(x0, y0)
    if not white:
        return " "
    best, best_score = None, None
    for glyph in font:
        score = bin((white ^ glyph.mask) & known).count("1")
        if best_score is None or score < best_score:
            best, best_score = glyph, score
    # A few pixels may be lost to a square drawn over the glyph.
    if best_score > max(2, best.lit // 5):
        return UNKNOWN_CHAR
    return best.char


def _line_count(height):
    return (height - CELL_ROWS) // LINE_HEIGHT


def _cells_per_line(width):
    return (width - PAD_X) // CELL_WIDTH


def _find_cursor(pixels):
    for row in range(1, _line_count(pixels.height) + 1):
        top = row * LINE_HEIGHT - CURSOR_ABOVE
        for col in range(_cells_per_line(pixels.width)):
            x = PAD_X + col * CELL_WIDTH
            # The two rows above a line hold nothing but the cursor.
            if pixels.white(x, top) and all(pixels.white(x + dx, top + dy)
                                            for dx in (0, 1) for dy in range(CURSOR_HEIGHT)):
                return col, row
    return None


def _read_readout(pixels, font):
    """The readout, drawn right-aligned on line 10's band, and where it
    begins; (None, None) when console text covers it."""
    chars = []
    x0 = pixels.width - CELL_WIDTH
    while x0 >= 0:
        chars.append(_match(pixels, x0, READOUT_Y, font))
        x0 -= CELL_WIDTH
    text = "".join(reversed(chars))
    found = _READOUT.search(text)
    if not found:
        return None, None
    return found.group(0).rstrip(), pixels.width - CELL_WIDTH * len(found.group(0))


def _read_line(pixels, row, cells, font):
    y0 = row * LINE_HEIGHT
    return "".join(_match(pixels, PAD_X + col * CELL_WIDTH, y0, font) for col in range(cells))


def read_screen(screen, font=None):
    """The console of a screenshot (a Screenshot, PPM bytes or a path) as
    ScreenText. Lines stop at the cursor's line; the cursor's line is read
    up to the cursor, every other line without its trailing blanks."""
    if isinstance(screen, (bytes, bytearray)):
        screen = Screenshot.from_ppm(bytes(screen))
    elif isinstance(screen, str):
        screen = Screenshot.load(screen)
    font = font or load_font()
    pixels = _Pixels(screen)
    readout, readout_x = _read_readout(pixels, font)
    if readout is not None:
        for y in range(READOUT_Y, READOUT_Y + CELL_ROWS):
            pixels.hidden[y] = readout_x
    cursor = _find_cursor(pixels)
    full = _cells_per_line(pixels.width)
    if cursor is None:
        lines = [_read_line(pixels, row, full, font).rstrip()
                 for row in range(1, _line_count(pixels.height) + 1)]
        while lines and not lines[-1]:
            lines.pop()
    else:
        col, last = cursor
        lines = [_read_line(pixels, row, full, font).rstrip() for row in range(1, last)]
        lines.append(_read_line(pixels, last, col, font))
    return ScreenText(lines, cursor, readout)


def as_shown(text, font=None):
    """`text` as the reader reads it back: characters without a glyph are blank."""
    glyphs = {g.char for g in font or load_font()}
    return "".join(c if c in glyphs else " " for c in text)


def wait_for_lines(screenshot, expected, timeout, interval=0.02):
    """Waits until the console on screenshot() shows `expected`: lines of
    text, compared as shown, or patterns that a line matches whole. Returns
    the ScreenText; after `timeout` seconds, fails with what it showed."""
    expected = [e if isinstance(e, re.Pattern) else as_shown(e) for e in expected]
    seen = []

    def shows():
        screen = read_screen(screenshot())
        seen[:] = [screen.lines]
        return len(screen.lines) == len(expected) and all(
            e.fullmatch(line) if isinstance(e, re.Pattern) else e == line
            for e, line in zip(expected, screen.lines)) and screen
    try:
        return wait_until(shows, timeout, "the console", interval=interval)
    except Timeout:
        raise AssertionError(f"after {timeout} s the console shows {seen[0] if seen else None}, "
                             f"not {expected}") from None


def read_console(screen, font=None):
    """(lines, cursor) of a screenshot; see read_screen."""
    text = read_screen(screen, font)
    return text.lines, text.cursor
