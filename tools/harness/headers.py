"""The numbers that the boot assembly, the C++ and the tests share, read
from the headers that hold them (boot/x86_constants.h, boot/multiboot2.h),
so that a test states none of them again.

    from harness.headers import MULTIBOOT2, X86

    X86.ISR_STUB_SIZE, X86.VECTOR_TIMER, MULTIBOOT2.MULTIBOOT2_TAG_FRAMEBUFFER

read_header(path) -> a namespace of the header's object-like #defines, by
    name, each evaluated as an integer (path relative to the source tree).
"""

import os
import re
import types

from .paths import source_dir

_DEFINE = re.compile(r"^\s*#\s*define\s+([A-Za-z_]\w*)\s+(.+?)\s*$", re.MULTILINE)
_NAME = re.compile(r"\b[A-Za-z_]\w*\b")
_COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.DOTALL)
# What the headers' values may be made of once their names are replaced: the
# integer expressions that C, C++, the assembler and Python read alike.
_EXPRESSION = re.compile(r"[0-9A-Fa-fx()+\-*<>|&~\s]+")


def read_header(path):
    with open(os.path.join(source_dir(), path)) as header:
        text = _COMMENT.sub("", header.read())
    values = {}
    for name, expression in _DEFINE.findall(text):
        plain = _NAME.sub(lambda used: _value_of(used.group(0), values, path), expression)
        if not _EXPRESSION.fullmatch(plain):
            raise ValueError(f"{path}: {name} is not a plain integer expression")
        values[name] = eval(plain, {"__builtins__": {}})
    return types.SimpleNamespace(**values)


def _value_of(word, values, path):
    if word not in values:
        raise ValueError(f"{path}: {word} is used before it is defined")
    return f"({values[word]})"


X86 = read_header("boot/x86_constants.h")
MULTIBOOT2 = read_header("boot/multiboot2.h")
