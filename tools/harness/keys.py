"""Keyboard input for QMP's input-send-event: QEMU key names (qcodes) for
text, and raw PS/2 scan-code set 1 bytes turned into QEMU key numbers."""

SET1_EXTENDED_PREFIX = 0xE0
SET1_RELEASE = 0x80
QNUM_EXTENDED = 0x80        # QEMU numbers fold the 0xE0 prefix into bit 7

_NAMED = {
    " ": "spc", "\n": "ret", "\t": "tab", "\b": "backspace",
    "-": "minus", "=": "equal", "[": "bracket_left", "]": "bracket_right",
    ";": "semicolon", "'": "apostrophe", "`": "grave_accent", "\\": "backslash",
    ",": "comma", ".": "dot", "/": "slash",
}
_SHIFTED = {
    "!": "1", "@": "2", "#": "3", "$": "4", "%": "5", "^": "6", "&": "7",
    "*": "8", "(": "9", ")": "0", "_": "-", "+": "=", "{": "[", "}": "]",
    ":": ";", '"': "'", "~": "`", "|": "\\", "<": ",", ">": ".", "?": "/",
}


def qcodes_for_char(char):
    """The qcodes held together to type `char` (shift first when needed)."""
    if char in _SHIFTED:
        return ["shift"] + qcodes_for_char(_SHIFTED[char])
    if char.isascii() and char.isupper():
        return ["shift", char.lower()]
    if char.isascii() and (char.islower() or char.isdigit()):
        return [char]
    if char in _NAMED:
        return [_NAMED[char]]
    raise ValueError(f"no key types {char!r}")


def qcode_event(qcode, down):
    return {"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": qcode}}}


def scancode_events(codes):
    """Set-1 bytes (make codes, break codes with bit 7, 0xE0 prefixes) as
    key events that make the keyboard send those bytes again."""
    events, extended = [], False
    for code in codes:
        if not 0 <= code <= 0xFF:
            raise ValueError(f"{code} is not a byte")
        if code == SET1_EXTENDED_PREFIX:
            if extended:
                raise ValueError("two 0xE0 prefixes in a row")
            extended = True
            continue
        number = (code & ~SET1_RELEASE) | (QNUM_EXTENDED if extended else 0)
        events.append({"type": "key", "data": {
            "down": not code & SET1_RELEASE, "key": {"type": "number", "data": number}}})
        extended = False
    if extended:
        raise ValueError("a 0xE0 prefix ends the sequence")
    return events
