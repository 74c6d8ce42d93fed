"""The one typist: text typed on the PS/2 keyboard through QMP, at the pace
the kernel's scancode queue takes, each batch confirmed drained
before the next.

    type_line(target, "print(1)")      # a target: Booted, Attached or Machine-like

Only what the keyboard itself does is typed this way (its key table, Shift,
Ctrl+L, Backspace, the backtick, the queue); programs go over the serial line.
"""

from . import keys
from .headers import read_header
from .machine import wait_until


# The kernel's scancode queue keeps this many bytes (boot/machine.h).
QUEUE_BYTES = read_header("boot/machine.h").SCANCODE_QUEUE_SIZE
# QEMU's PS/2 keyboard holds 16 bytes for the controller and drops the rest;
# a key event makes at most two (an E0-prefixed key), so eight always fit.
QEMU_KEYBOARD_EVENTS = 8
# Keys go in batches of at most this many events, which both keep.
BATCH_EVENTS = min(QUEUE_BYTES, QEMU_KEYBOARD_EVENTS)


def key_batches(line, fresh=True):
    """The key events that type `line` and Enter, in batches whose bytes fit
    the kernel's scancode queue. A fresh line releases shift and clears the
    console's current line (Ctrl+L) first."""
    strokes = [keys.qcodes_for_char(char) for char in line] + [["ret"]]
    if not fresh:
        return stroke_batches(strokes)
    return stroke_batches([["ctrl", "l"]] + strokes, first=[keys.qcode_event("shift", False)])


def stroke_batches(strokes, first=()):
    """Key chords (lists of qcodes held together) as batches of events.

    Batches are small, so bytes are saved where the meaning stays:
    a key other than a modifier is only pressed, never released (a make
    code without its break is what a held key's repeat sends, and the
    console takes characters on make codes alone), and shift stays down
    across a run of shifted characters."""
    modifiers = ("shift", "ctrl")
    events, shift = [list(first)] if first else [], False
    for qcodes in strokes:
        wants_shift = qcodes[0] == "shift"
        if shift and not wants_shift:
            events.append([keys.qcode_event("shift", False)])
            shift = False
        if wants_shift:
            if not shift:
                events.append([keys.qcode_event("shift", True)])
                shift = True
            qcodes = qcodes[1:]
        held = [q for q in qcodes if q in modifiers]
        events.append([keys.qcode_event(q, True) for q in qcodes] +
                      [keys.qcode_event(q, False) for q in reversed(held)])
    if shift:
        events.append([keys.qcode_event("shift", False)])
    batches, batch = [], []
    for chord in events:
        if len(batch) + len(chord) > BATCH_EVENTS:
            batches.append(batch)
            batch = []
        batch += chord
    batches.append(batch)
    return batches


def type_line(target, line, fresh=True):
    send_batches(target, key_batches(line, fresh))


def wipe(target):
    """Ctrl+L: clears the console."""
    send_batches(target, stroke_batches([["ctrl", "l"]]))


def type_keys(target, text):
    """Types `text` as it stands ("\\b" is Backspace, "\\n" Enter)."""
    send_batches(target, stroke_batches([keys.qcodes_for_char(char) for char in text]))


# Ticks after a batch went in by which its bytes are surely in the kernel's
# queue: the keyboard raised its interrupt before QMP answered, and the
# processor serves it within the tick it is pending in.
DELIVERED_TICKS = 2


def send_batches(target, batches):
    """Sends each batch once the keyboard task has taken the one before: the
    clock read after the batch went in has moved on far enough for its
    bytes to be in the queue, and the queue is empty again. (A clock read
    before sending could move on while the bytes are still on the way.)"""
    for batch in batches:
        target.send_events(batch)
        sent, _ = target.keyboard_state()

        def drained():
            ticks, queued = target.keyboard_state()
            return ticks >= sent + DELIVERED_TICKS and queued == 0
        wait_until(drained, 30, "the keyboard task to take the keys", interval=0.001)
