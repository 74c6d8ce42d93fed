"""Screenshots: the PPM (P6) files that QMP's screendump writes."""

import re

_HEADER = re.compile(rb"P6\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s")


class Screenshot:
    """An RGB image: .width, .height, .rgb (bytes, 3 per pixel, rows top to
    bottom), pixel(x, y) -> (r, g, b), region(x, y, w, h) -> Screenshot,
    colours() -> {(r, g, b): count}."""

    def __init__(self, width, height, rgb):
        if len(rgb) != width * height * 3:
            raise ValueError("pixel data does not match the size")
        self.width, self.height, self.rgb = width, height, bytes(rgb)

    @classmethod
    def from_ppm(cls, data):
        header = _HEADER.match(data)
        if not header or int(header.group(3)) != 255:
            raise ValueError("not an 8-bit binary PPM (P6)")
        width, height = int(header.group(1)), int(header.group(2))
        start = header.end()
        return cls(width, height, data[start:start + width * height * 3])

    @classmethod
    def load(cls, path):
        with open(path, "rb") as f:
            return cls.from_ppm(f.read())

    def pixel(self, x, y):
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError(f"pixel ({x}, {y}) outside {self.width}x{self.height}")
        at = (y * self.width + x) * 3
        return tuple(self.rgb[at:at + 3])

    def region(self, x, y, width, height):
        rows = b"".join(
            self.rgb[((y + row) * self.width + x) * 3:((y + row) * self.width + x + width) * 3]
            for row in range(height))
        return Screenshot(width, height, rows)

    def colours(self):
        counts = {}
        for at in range(0, len(self.rgb), 3):
            colour = tuple(self.rgb[at:at + 3])
            counts[colour] = counts.get(colour, 0) + 1
        return counts
