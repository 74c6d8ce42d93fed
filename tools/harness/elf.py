"""A reader of the ELF64 files the build links: header, program headers,
sections and the symbol table, parsed from the bytes."""

import struct
from collections import namedtuple

Symbol = namedtuple("Symbol", "name address size")
Segment = namedtuple("Segment", "type flags offset vaddr paddr filesz memsz align")
Section = namedtuple("Section", "name type flags address offset size")

PT_LOAD = 1
PF_X, PF_W, PF_R = 1, 2, 4
SHT_SYMTAB = 2
STB_LOCAL = 0
STT_FILE = 4


class ElfError(Exception):
    pass


class Elf:
    """An ELF64 little-endian file.

    .data (the file's bytes), .entry, .segments (list of Segment),
    .sections (dict name -> Section), .symbols (dict name -> Symbol),
    symbol(name), section_of(address)."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        ident = self.data[:16]
        if ident[:4] != b"\x7fELF" or ident[4] != 2 or ident[5] != 1:
            raise ElfError(f"{path}: not a little-endian ELF64 file")
        (self.type, self.machine, _, self.entry, phoff, shoff, _, _,
         phentsize, phnum, shentsize, shnum, shstrndx) = struct.unpack_from(
            "<HHIQQQIHHHHHH", self.data, 16)
        self.segments = [
            Segment(*struct.unpack_from("<IIQQQQQQ", self.data, phoff + i * phentsize))
            for i in range(phnum)]
        raw = [struct.unpack_from("<IIQQQQIIQQ", self.data, shoff + i * shentsize)
               for i in range(shnum)]
        names = raw[shstrndx][4] if shnum else 0
        self.sections = {}
        for name, kind, flags, address, offset, size, *_ in raw:
            section = Section(self._string(names + name), kind, flags, address, offset, size)
            self.sections[section.name] = section
        self.symbols = {}
        for kind, offset, size, link, entsize in (
                (r[1], r[4], r[5], r[6], r[9]) for r in raw):
            if kind != SHT_SYMTAB:
                continue
            strings = raw[link][4]
            for at in range(offset, offset + size, entsize):
                name, info, _, _, value, length = struct.unpack_from("<IBBHQQ", self.data, at)
                if not name or info & 0xF == STT_FILE:
                    continue
                symbol = Symbol(self._string(strings + name), value, length)
                # A global wins over a local of the same name.
                if info >> 4 != STB_LOCAL or symbol.name not in self.symbols:
                    self.symbols[symbol.name] = symbol

    def _string(self, at):
        return self.data[at:self.data.index(b"\0", at)].decode()

    def symbol(self, name):
        """The Symbol (name, address, size) of `name`; KeyError if absent."""
        try:
            return self.symbols[name]
        except KeyError:
            raise KeyError(f"{self.path}: no symbol {name!r}") from None

    def section_of(self, address):
        """The name of the allocated section holding `address`, or None."""
        for section in self.sections.values():
            if section.address and section.address <= address < section.address + section.size:
                return section.name
        return None
