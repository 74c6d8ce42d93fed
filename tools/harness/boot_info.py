"""The Multiboot2 boot information that the loader handed a running machine,
walked as the kernel walks it (boot/multiboot2.h).

boot_info_tag(machine, kind) -> the bytes of the first tag of type `kind`
    (header included), or None when the information ends first.
"""

import struct

from .headers import MULTIBOOT2


def boot_info_tag(machine, kind):
    info = machine.read_u64("boot_info")
    data = machine.read_memory(info, machine.read_u32(info))
    at = MULTIBOOT2.MULTIBOOT2_INFO_HEADER_SIZE
    align = MULTIBOOT2.MULTIBOOT2_TAG_ALIGN
    while at + MULTIBOOT2.MULTIBOOT2_TAG_HEADER_SIZE <= len(data):
        tag_type, size = struct.unpack_from("<II", data, at)
        if tag_type == kind:
            return data[at:at + size]
        if tag_type == MULTIBOOT2.MULTIBOOT2_TAG_END or size < MULTIBOOT2.MULTIBOOT2_TAG_HEADER_SIZE:
            return None
        at += (size + align - 1) & ~(align - 1)
    return None
