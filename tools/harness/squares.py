"""The three demo squares seen on screenshots: the display task is alive
while each of them keeps changing its shade.

    seen = wait_for_square_changes(machine.screenshot)   # Timeout if they stand still
"""

import time

from .machine import Timeout

# The top-left corner of each square's outline, as (DISPLAY_WIDTH - x, y):
# red, green, blue.
SQUARE_CORNERS = ((420, 100), (410, 110), (400, 120))
CHANGE_SECONDS = 120


def square_colours(shot):
    """The colour at each square's corner: red, green, blue."""
    return [shot.pixel(shot.width - dx, y) for dx, y in SQUARE_CORNERS]


def record_square_colours(shot, seen):
    """Adds the shot's square colours to `seen` (three sets). A shot taken
    while a frame is being copied may miss a square, so black is skipped;
    any other colour must be the square's own pure component of 20 or more.
    Returns True once every square has shown more than one shade."""
    for i, colour in enumerate(square_colours(shot)):
        if colour != (0, 0, 0):
            if [c >= 20 for c in colour] != [i == 0, i == 1, i == 2]:
                raise AssertionError(f"square {i} shows {colour}")
            seen[i].add(colour)
    return all(len(colours) > 1 for colours in seen)


def wait_for_square_changes(screenshot, timeout=CHANGE_SECONDS):
    """Takes screenshots until every square has shown more than one shade;
    returns the shades seen. The squares change many times a second while
    the display runs, so the generous timeout only catches a stopped one."""
    seen = [set(), set(), set()]
    shots = 0
    deadline = time.monotonic() + timeout
    while not record_square_colours(screenshot(), seen):
        shots += 1
        if time.monotonic() > deadline:
            raise Timeout(f"after {shots} screenshots the squares showed only {seen}")
    return seen
