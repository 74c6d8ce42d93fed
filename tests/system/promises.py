"""The numbers Quillbase promises its users (README), written here and not
read from the sources, so that a change to one of them fails the tests
that check it. Machine numbers that are no promise (vectors, ports, the
console's pixel layout) stay in the shared headers and modules."""

import math

TICKS_PER_SECOND = 1000
# How far the timer's rate may stray from TICKS_PER_SECOND.
TICK_RATE_TOLERANCE = 0.005
# Keyboard bytes the kernel queues for the userland.
KEY_QUEUE_BYTES = 256
# Keys typed while a command runs that wait for its end.
TYPE_AHEAD_KEYS = 1024
# A line wraps at this fraction of the screen's width in characters...
WRAP_DIVISOR = 9
# ...and the screen shows this fraction of its height in lines, less two;
# beyond those the console scrolls.
ROW_DIVISOR = 15


def wrap_at(width):
    """The characters that close a console line: 114 at 1024 pixels."""
    return math.ceil(width / WRAP_DIVISOR)


def rows_at(height):
    """The console's lines on the screen, the current one included: 50 at
    768 pixels; one line more scrolls it up."""
    return math.ceil(height / ROW_DIVISOR - 1) - 1

# The console's one line at start when there is no disk.
NO_DISK_LINE = "store: no disk; files live in memory"

# The command line's prompt, which comes after the lines printed at start.
PROMPT = "> "
