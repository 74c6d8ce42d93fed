"""The harness, a library for the tools and the system tests: boots a
Quillbase ISO in QEMU (TCG) and drives the machine from outside, as a
person and a debugger would. One module each: qmp (the QMP client), gdb
(the gdb client), serial (the serial line and its raw mode), console (the
screen reader and the console's layout), typist (the one keyboard typist),
lua_runner (programs run as files), disks (scratch images, -drive, blkdebug).

    from harness import Machine

    with Machine("bringup") as m:               # build/bringup.elf, build/bringup.iso
        m.wait_for_memory("tick_count", lambda t: t >= 100)
        m.send_scancodes([0x1E, 0x9E])           # 'a' pressed and released
        print(m.read_u32("scancode_queue", count=8), m.read_u32("scancode_count"))
        shot = m.screenshot()                    # Screenshot: width, height, pixel(x, y)

Machine(image="quillbase", *, elf=None, iso=None, video=None, memory="256M",
        paused=False, lifetime=120, timeout=10, qemu_args=(), firmware="bios")
    The kernel is build/<image>.elf (or `elf`). The ISO is `iso`, else one
    made at `video` ("640x480", "800x600", "1024x768"; cached by iso_for),
    else build/<image>.iso. QEMU starts held at the reset vector with QMP
    and the gdb stub attached; it runs at once unless paused=True (then set
    breakpoints and cont()). Use it as a context manager: QEMU is always
    killed on exit, after `lifetime` seconds at the latest, at interpreter
    exit, and (by PR_SET_PDEATHSIG) when the test process dies: start
    machines from the thread that lives as long as the test (the main
    thread). `timeout` bounds each QMP/gdb exchange and is the default of
    the wait helpers. firmware="uefi" boots under OVMF (Debian's ovmf) instead
    of the BIOS, with a variable store of the machine's own.

  Symbols: symbol(name) -> Symbol(name, address, size); address(where) takes
    a number, a name or "name+offset" (every `where` below accepts these);
    .elf is the parsed Elf.
  Running: running; pause() -> rip; cont() (steps off a breakpoint at RIP
    first); wait_stop(timeout) -> rip or None; breakpoint(where,
    hardware=False) -> address; clear_breakpoint(where); clear_breakpoints();
    run_to(where, timeout=None, hardware=False) -> registers at the stop
    (Timeout if not reached; a breakpoint set only for it is cleared);
    count_hits(where, seconds, during=None) -> times reached while running
    that long (`during`: a QMP-only callable run in a thread meanwhile);
    wait_for_hits(where, hits, timeout=60, during=None) runs until `where`
    was reached `hits` times (Timeout otherwise; a slow host only waits
    longer).
  Registers (machine stopped): registers() -> {"rax", ..., "r15", "rip",
    "eflags", "cs", "ss", "ds", "es", "fs", "gs", "fs_base", "gs_base",
    "cr0", "cr2", "cr3", "cr4", "efer", "fctrl", "mxcsr", ...} as ints;
    set_register(name, value). Any time: cpu_state() parses the monitor's
    `info registers` ({"CR0", "CR4", "EFER", "FCW", "RFL", "CS" (selector),
    "CS_BASE", "GDT_BASE", "IDT_LIMIT", ...}).
  Memory: read_memory(where, n) -> bytes (while running: QMP physical dump,
    no stop; virtual equals physical below 4 GiB once paging is on; while
    stopped: gdb); read_physical(address, n); write_memory(where, data)
    (stops a running machine briefly); read_u8/u16/u32/u64(where,
    count=None) -> int, or a list of `count`; read_uint(where, size, count);
    write_u32/write_u64(where, value); wait_for_memory(where, condition,
    size=8, timeout=10) -> the value that satisfied condition.
  Input: send_scancodes([set-1 bytes]) (make, break with bit 7, 0xE0
    prefixes); mouse_move(dx, dy); send_events(raw input-send-event events).
    Text on the keyboard goes through harness.typist, at the queue's pace.
  Serial line: serial (a SerialLine: send(bytes), received, wait_for(bytes,
    start)); harness.serial.run_program runs a program in raw mode.
  Screen and monitor: screenshot() -> Screenshot; status() -> "running",
    "paused", "debug", ...; hmp("info pic") -> text; qmp.command(name, **args).
  Port 0xE9: debugcon_text(); wait_for_debugcon(text, timeout) -> all text.
  Ending: close() (what `with` calls); power_cut() (SIGKILL at once, as a
    power cut); exited(); expired (the lifetime ran out); qemu_log (QEMU's
    own output, after close).

Screenshot(width, height, rgb): .width, .height, .rgb, pixel(x, y) ->
    (r, g, b), region(x, y, w, h), colours() -> {(r, g, b): count};
    Screenshot.load(ppm_path).
Elf(path): .entry, .segments, .sections, .symbols, symbol(name),
    section_of(address).
iso_for(elf, "WxH") -> ISO path, made by tools/make-iso.sh, cached under
    build/harness-iso/.
wait_until(predicate, timeout, message) -> predicate's true value, or Timeout.
build_dir() ($QB_BUILD, default build/ of the tree), source_dir() ($QB_SOURCE),
    image_elf(name), image_iso(name).
Exceptions: HarnessError, Timeout (a HarnessError), GdbError, StubClosed
    (QEMU went away), QmpError.
"""

from .elf import Elf, Symbol
from .gdb import GdbError, StubClosed
from .iso import iso_for
from .machine import HarnessError, Machine, Timeout, parse_info_registers, wait_until
from .paths import build_dir, image_elf, image_iso, source_dir
from .qmp import QmpError
from .screen import Screenshot

__all__ = [
    "Elf", "GdbError", "HarnessError", "Machine", "QmpError", "Screenshot",
    "StubClosed", "Symbol", "Timeout", "build_dir", "image_elf", "image_iso",
    "iso_for", "parse_info_registers", "source_dir", "wait_until",
]
