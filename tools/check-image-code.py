#!/usr/bin/python3
"""Checks the machine code of a kernel image (or of objects and archives)
for instructions that cannot work in this kernel:

- system-call instructions: there is no system-call trap; musl calls
  syscall_dispatch instead;
- memory accesses below the stack pointer: interrupts arrive on the
  interrupted code's stack and overwrite whatever lies there;
- reads of FS or GS: no segment base survives an interrupt, so nothing may
  address memory through one. Only isr_common, which saves the selectors and
  restores them, touches them on purpose.

Prints one line per offending function and exits 1 if there is any.
"""

import re
import subprocess
import sys

SEGMENT_READERS_ALLOWED = {"isr_common"}

SYMBOL_LINE = re.compile(r"^[0-9a-f]+ <(?P<name>.+)>:$")
INSTRUCTION_LINE = re.compile(r"^\s*(?P<address>[0-9a-f]+):\s+(?P<text>.+)$")

SYSTEM_CALL = re.compile(r"^(syscall|sysenter)\b|^int\s+\$0x80\b")
BELOW_STACK_POINTER = re.compile(r"-0x[0-9a-f]+\(%rsp\b")
SEGMENT_MEMORY = re.compile(r"%[fg]s:")
SEGMENT_SOURCE = re.compile(r"^(push\w*|mov\w*)\s+%[fg]s\b")
SEGMENT_BASE_READ = re.compile(r"^rd[fg]sbase\b")
SEGMENT_PREFIX = re.compile(r"^[fg]s\s")
# Instructions that name a memory operand without accessing it.
NO_MEMORY_ACCESS = re.compile(r"^(lea|nop)\w*\s")


def faults_of(instruction):
    """The kinds of fault that one disassembled instruction commits."""
    text = instruction.split("#")[0]
    text = re.sub(r"<[^>]*>", "", text).strip()
    faults = []
    if SYSTEM_CALL.search(text):
        faults.append("system-call instruction")
    if BELOW_STACK_POINTER.search(text) and not NO_MEMORY_ACCESS.match(text):
        faults.append("access below the stack pointer")
    if (SEGMENT_MEMORY.search(text) and not NO_MEMORY_ACCESS.match(text)
            or SEGMENT_SOURCE.match(text)
            or SEGMENT_BASE_READ.match(text)
            or SEGMENT_PREFIX.match(text)):
        faults.append("FS/GS read")
    return faults


def check(lines):
    """Yields (function, fault, address, instruction) for objdump -d output."""
    function = "?"
    for line in lines:
        symbol = SYMBOL_LINE.match(line)
        if symbol:
            function = symbol.group("name")
            continue
        instruction = INSTRUCTION_LINE.match(line)
        if not instruction:
            continue
        text = instruction.group("text").strip()
        for fault in faults_of(text):
            if fault == "FS/GS read" and function in SEGMENT_READERS_ALLOWED:
                continue
            yield function, fault, instruction.group("address"), text


def disassemble(path):
    result = subprocess.run(
        ["objdump", "-d", "--no-show-raw-insn", path],
        capture_output=True, text=True)
    if result.returncode != 0:
        print(f"check-image-code.py: {result.stderr.strip()}", file=sys.stderr)
        sys.exit(2)
    return result.stdout.splitlines()


def main(paths):
    if not paths:
        print("usage: check-image-code.py elf-or-archive...", file=sys.stderr)
        return 2
    offenders = 0
    for path in paths:
        for function, fault, address, text in check(disassemble(path)):
            print(f"{path}: {function}: {fault}: {address}: {text}")
            offenders += 1
    return 1 if offenders else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
