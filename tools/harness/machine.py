"""One QEMU machine booted from an ISO and driven from outside: QMP for
keys, the mouse, screenshots and the monitor, the gdb stub for memory,
registers and breakpoints, COM1 on a socket, and a file for the bytes
written to port 0xE9."""

import atexit
import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from . import keys
from .elf import Elf
from .errors import HarnessError, Timeout
from .gdb import Gdb, GdbError, HARDWARE, SOFTWARE
from .headers import X86
from .iso import iso_for
from .paths import image_elf, image_iso
from .qmp import Qmp, QmpError
from .screen import Screenshot
from .serial import SerialLine

QEMU = "qemu-system-x86_64"
# UEFI firmware from Debian's ovmf package: the code read-only, and a copy
# of the variable store for each machine.
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS.fd"
# Physical equals virtual below this, once paging is on.
IDENTITY_MAP_END = X86.IDENTITY_MAPPED_GIB << 30
PR_SET_PDEATHSIG = 1
# How long input waits for a stopped machine to run again.
INPUT_WAIT_SECONDS = 30
# How often count_hits looks again while its helper still sends.
HELPER_POLL_SECONDS = 0.1
STEP_ATTEMPTS = 5           # a step that leaves RIP alone: a string instruction, a jump to itself

_live_machines = set()
# Looked up before any fork: the child may not allocate.
_prctl = ctypes.CDLL(None, use_errno=True).prctl


def _die_with_parent():
    # Runs in the child between fork and exec: QEMU gets SIGKILL when the
    # thread that started it ends, however the test process dies.
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def wait_until(predicate, timeout, message="condition", interval=0.02):
    """Calls predicate() until it returns a true value, which is returned;
    Timeout after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout(f"timed out after {timeout} s waiting for {message}")
        time.sleep(interval)


class Machine:
    """See the package docstring."""

    def __init__(self, image="quillbase", *, elf=None, iso=None, video=None,
                 memory="256M", paused=False, lifetime=120, timeout=10,
                 qemu_args=(), firmware="bios"):
        self.elf_path = elf or image_elf(image)
        if iso is None:
            iso = iso_for(self.elf_path, video) if video else image_iso(image)
        self.iso = iso
        self.memory = memory
        self.start_paused = paused
        self.lifetime = lifetime
        self.timeout = timeout
        self.qemu_args = list(qemu_args)
        if firmware not in ("bios", "uefi"):
            raise HarnessError(f"firmware {firmware!r}: bios or uefi")
        self.firmware = firmware
        self.process = None
        self.expired = False
        self._elf = None
        self._breakpoints = {}          # address -> kind
        self._final_debugcon = None
        self._dir = None

    # --- life ------------------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        """Starts QEMU held at the reset vector, attaches QMP and the gdb
        stub, and lets the machine run unless paused=True was asked."""
        for path in (self.iso, self.elf_path):
            if not os.path.exists(path):
                raise HarnessError(f"{path} does not exist: build it first")
        self._dir = tempfile.mkdtemp(prefix="qb-machine-")
        self.debugcon_path = os.path.join(self._dir, "debugcon")
        qmp_path = os.path.join(self._dir, "qmp")
        gdb_path = os.path.join(self._dir, "gdb")
        serial_path = os.path.join(self._dir, "serial")
        open(self.debugcon_path, "wb").close()
        command = [
            QEMU, "-accel", "tcg", "-m", self.memory,
            "-boot", "d", "-cdrom", self.iso,
            "-display", "none", "-no-reboot", "-S",
            "-chardev", f"socket,id=serial,path={serial_path},server=on,wait=off",
            "-serial", "chardev:serial", "-parallel", "none", "-monitor", "none",
            "-chardev", f"file,id=debugcon,path={self.debugcon_path}",
            "-device", "isa-debugcon,iobase=0xe9,chardev=debugcon",
            "-qmp", f"unix:{qmp_path},server=on,wait=off",
            "-gdb", f"unix:{gdb_path},server=on,wait=off",
        ] + self._firmware_args() + self.qemu_args
        self._log = open(os.path.join(self._dir, "qemu.log"), "wb")
        self.process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
            start_new_session=True, preexec_fn=_die_with_parent)
        _live_machines.add(self)
        self._watchdog = threading.Timer(self.lifetime, self._expire)
        self._watchdog.daemon = True
        self._watchdog.start()
        try:
            self.qmp = Qmp(qmp_path, self.timeout, alive=self._alive)
            self.gdb = Gdb(gdb_path, self.timeout, alive=self._alive)
            self.serial = SerialLine(serial_path, self.timeout, alive=self._alive)
        except (OSError, QmpError, GdbError) as error:
            self.close()
            raise HarnessError(f"QEMU did not come up ({error}): {self.qemu_log}") from None
        except BaseException:
            self.close()
            raise
        if not self.start_paused:
            self.cont()
        return self

    def _firmware_args(self):
        if self.firmware == "bios":
            return []
        for path in (OVMF_CODE, OVMF_VARS):
            if not os.path.exists(path):
                raise HarnessError(f"{path} does not exist: tools/setup.sh installs ovmf")
        variables = os.path.join(self._dir, "ovmf_vars.fd")
        shutil.copyfile(OVMF_VARS, variables)
        return ["-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
                "-drive", f"if=pflash,format=raw,file={variables}"]

    def _alive(self):
        return self.process.poll() is None

    def _expire(self):
        self.expired = True
        self._kill()

    def _kill(self):
        if self.process and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def close(self):
        """Ends QEMU (always) and removes its files; safe to call twice."""
        if self.process is None:
            return
        self._watchdog.cancel()
        self._kill()
        self.process.wait()
        for channel in ("qmp", "gdb", "serial"):
            if hasattr(self, channel):
                getattr(self, channel).close()
        self._log.close()
        self._final_debugcon = self.debugcon_text()
        with open(os.path.join(self._dir, "qemu.log"), errors="replace") as log:
            self.qemu_log = log.read()
        shutil.rmtree(self._dir, ignore_errors=True)
        _live_machines.discard(self)
        self.process = None

    def power_cut(self):
        """Ends QEMU at once with SIGKILL, as a power cut ends a machine:
        whatever the disk image holds now is what the next boot finds.
        close() still tidies up after it."""
        self._kill()
        self.process.wait()

    def exited(self):
        """True once QEMU has ended (a triple fault with -no-reboot, say)."""
        return self.process is None or self.process.poll() is not None

    # --- the image's symbols -------------------------------------------------

    @property
    def elf(self):
        if self._elf is None:
            self._elf = Elf(self.elf_path)
        return self._elf

    def symbol(self, name):
        """Symbol(name, address, size) from the kernel ELF."""
        return self.elf.symbol(name)

    def address(self, where):
        """An address given as a number or a symbol name (name+offset allowed)."""
        if isinstance(where, int):
            return where
        name, _, offset = where.partition("+")
        return self.symbol(name).address + (int(offset, 0) if offset else 0)

    # --- running, stopping, breakpoints -------------------------------------------

    @property
    def running(self):
        return self.gdb.running

    def pause(self):
        """Stops the machine (no-op when stopped); returns RIP."""
        if self.gdb.running:
            self.gdb.interrupt()
        return self.gdb.read_register("rip")

    def cont(self):
        """Resumes the machine, first stepping off a breakpoint at RIP. If
        that step lands on another breakpoint (an exception's stub, say),
        the machine stays stopped there, and wait_stop() reports it."""
        if self.gdb.running:
            return
        rip = self.gdb.read_register("rip")
        kind = self._breakpoints.get(rip)
        if kind is not None:
            self.gdb.remove_breakpoint(rip, kind)
            # QEMU sometimes reports a step done before executing anything
            # (when an input event arrived meanwhile): step until RIP moves.
            for _ in range(STEP_ATTEMPTS):
                self.gdb.step()
                stepped_to = self.gdb.read_register("rip")
                if stepped_to != rip:
                    break
            self.gdb.insert_breakpoint(rip, kind)
            if stepped_to != rip and stepped_to in self._breakpoints:
                return
        self.gdb.cont()

    def wait_stop(self, timeout=None):
        """Waits for the running machine to stop (a breakpoint, say); RIP,
        or None if it still runs after `timeout` seconds."""
        if not self.gdb.running:
            return self.gdb.read_register("rip")
        reply = self.gdb.wait_stop(self.timeout if timeout is None else timeout)
        return None if reply is None else self.gdb.read_register("rip")

    def _while_paused(self, action):
        was_running = self.gdb.running
        self.pause()
        try:
            return action()
        finally:
            if was_running:
                self.cont()

    def breakpoint(self, where, hardware=False):
        """Sets a breakpoint (software, or hardware=True); returns its address."""
        address = self.address(where)
        kind = HARDWARE if hardware else SOFTWARE
        if self._breakpoints.get(address) != kind:
            def insert():
                if address in self._breakpoints:
                    self.gdb.remove_breakpoint(address, self._breakpoints[address])
                self.gdb.insert_breakpoint(address, kind)
            self._while_paused(insert)
            self._breakpoints[address] = kind
        return address

    def clear_breakpoint(self, where):
        address = self.address(where)
        kind = self._breakpoints.pop(address, None)
        if kind is not None:
            self._while_paused(lambda: self.gdb.remove_breakpoint(address, kind))

    def clear_breakpoints(self):
        for address in list(self._breakpoints):
            self.clear_breakpoint(address)

    def run_to(self, where, timeout=None, hardware=False):
        """Runs until `where` is reached and returns the registers there;
        Timeout (with the machine still running) if it is not reached. A
        breakpoint set only for this is cleared again."""
        address = self.address(where)
        temporary = address not in self._breakpoints
        self.breakpoint(address, hardware)
        try:
            deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
            self.cont()
            while True:
                rip = self.wait_stop(max(deadline - time.monotonic(), 0))
                if rip is None:
                    raise Timeout(f"{where!r} not reached within {timeout} s")
                if rip == address:
                    return self.registers()
                self.cont()
        finally:
            if temporary:
                self.clear_breakpoint(address)

    def count_hits(self, where, seconds, during=None):
        """Lets the machine run for `seconds` and counts how often it
        reaches `where`; leaves it running or paused as it was. `during`, if
        given, is called in a thread of its own meanwhile (to send keys, say)
        and must use QMP only; however slow the host, the count then goes on
        until `seconds` after the helper is done, so that all it sent is
        counted."""
        address = self.address(where)
        was_running = self.gdb.running
        temporary = address not in self._breakpoints
        self.breakpoint(address)
        hits = 0
        deadline = time.monotonic() + seconds
        helper = threading.Thread(target=during) if during else None

        def helping():
            nonlocal deadline, helper
            if helper is not None and not helper.is_alive():
                helper.join()
                helper = None
                deadline = max(deadline, time.monotonic() + seconds)
            return helper is not None
        self.cont()
        if helper:
            helper.start()
        try:
            while True:
                busy = helping()
                left = max(deadline - time.monotonic(), 0)
                rip = self.wait_stop(max(left, HELPER_POLL_SECONDS) if busy else left)
                if rip is None:
                    if helping() or time.monotonic() < deadline:
                        continue
                    self.pause()
                    break
                hits += rip == address
                if not helping() and time.monotonic() >= deadline:
                    break
                self.cont()
        finally:
            if helper:
                helper.join()
        if temporary:
            self.clear_breakpoint(address)
        if was_running:
            self.cont()
        return hits

    def wait_for_hits(self, where, hits, timeout=60, during=None):
        """Lets the machine run until it has reached `where` `hits` times;
        Timeout if it has not within `timeout` seconds. A slow host only
        makes this take longer. `during`, if given, is called in a thread of
        its own meanwhile (to send keys, say) and must use QMP only; it is
        let finish with the machine running. Leaves the machine running or
        paused as it was."""
        address = self.address(where)
        was_running = self.gdb.running
        temporary = address not in self._breakpoints
        self.breakpoint(address)
        helper = threading.Thread(target=during) if during else None
        reached = 0
        deadline = time.monotonic() + timeout
        self.cont()
        if helper:
            helper.start()
        try:
            while reached < hits:
                rip = self.wait_stop(max(deadline - time.monotonic(), 0))
                if rip is None:
                    raise Timeout(f"{where!r} reached {reached} of {hits} times within {timeout} s")
                reached += rip == address
                if reached < hits:
                    self.cont()
        finally:
            if temporary:
                self.clear_breakpoint(address)
            if helper:
                self.cont()
                helper.join()
            if not was_running:
                self.pause()
            elif not self.gdb.running:
                self.cont()
        return reached

    # --- registers -------------------------------------------------------------

    def _require_paused(self, what):
        if self.gdb.running:
            raise HarnessError(f"{what} needs a stopped machine: pause() first")

    def registers(self):
        """The gdb stub's registers by name (rax ... r15, rip, eflags, cs,
        ss, ds, es, fs, gs, fs_base, gs_base, cr0, cr2, cr3, cr4, efer,
        fctrl, ...). The machine must be stopped."""
        self._require_paused("registers()")
        values = self.gdb.registers()
        for name in ("cr0", "cr2", "cr3", "cr4", "efer", "fctrl"):
            if name not in values:
                values[name] = self.gdb.read_register(name)
        return values

    def set_register(self, name, value):
        self._require_paused("set_register()")
        self.gdb.write_register(name, value)

    def cpu_state(self):
        """`info registers` of the monitor, parsed: {"RAX": int, ..., "RFL",
        "CR0", "CR4", "EFER", "FCW", "FSW", "MXCSR", "CS": selector,
        "CS_BASE", "CS_LIMIT", "CS_FLAGS", "GDT_BASE", "GDT_LIMIT", ...}."""
        return parse_info_registers(self.hmp("info registers"))

    # --- memory -----------------------------------------------------------------

    def read_memory(self, where, length):
        """Bytes at a virtual address (number or symbol). A running machine
        is read through QMP's physical-memory dump without stopping it
        (virtual equals physical below 4 GiB); a stopped one through gdb."""
        address = self.address(where)
        if self.gdb.running and address + length <= IDENTITY_MAP_END:
            return self.read_physical(address, length)
        return self._while_paused(lambda: self.gdb.read_memory(address, length))

    def read_physical(self, address, length):
        """Bytes at a guest-physical address, through QMP pmemsave."""
        path = os.path.join(self._dir, "pmemsave")
        self.qmp.command("pmemsave", val=address, size=length, filename=path)
        with open(path, "rb") as f:
            return f.read()

    def write_memory(self, where, data):
        """Writes bytes through gdb, stopping a running machine briefly."""
        address = self.address(where)
        self._while_paused(lambda: self.gdb.write_memory(address, bytes(data)))

    def read_uint(self, where, size, count=None):
        """One little-endian unsigned integer of `size` bytes, or a list of
        `count` of them."""
        data = self.read_memory(where, size * (count or 1))
        values = [int.from_bytes(data[i:i + size], "little") for i in range(0, len(data), size)]
        return values if count is not None else values[0]

    def read_u8(self, where, count=None):
        return self.read_uint(where, 1, count)

    def read_u16(self, where, count=None):
        return self.read_uint(where, 2, count)

    def read_u32(self, where, count=None):
        return self.read_uint(where, 4, count)

    def read_u64(self, where, count=None):
        return self.read_uint(where, 8, count)

    def write_u32(self, where, value):
        self.write_memory(where, value.to_bytes(4, "little"))

    def write_u64(self, where, value):
        self.write_memory(where, value.to_bytes(8, "little"))

    def wait_for_memory(self, where, condition, size=8, timeout=10, message=None):
        """Polls an unsigned value of `size` bytes until condition(value) is
        true; returns the value, Timeout otherwise."""
        found = []
        def check():
            value = self.read_uint(where, size)
            found[:] = [value]
            return condition(value)
        try:
            wait_until(check, timeout, message or f"a value at {where!r}")
        except Timeout as timeout_error:
            raise Timeout(f"{timeout_error} (last value {found[0]:#x})") from None
        return found[0]

    # --- QMP: status, monitor, input, screen -------------------------------------

    def status(self):
        """QEMU's run state: "running", "paused", "debug", "prelaunch", ..."""
        return self.qmp.command("query-status")["status"]

    def hmp(self, command_line):
        """A human-monitor command's text output."""
        return self.qmp.human(command_line)

    def send_events(self, events):
        """QEMU refuses input while the machine is stopped (at a breakpoint
        that count_hits is about to let go, say): the events wait until it
        runs again, so none is dropped."""
        deadline = time.monotonic() + INPUT_WAIT_SECONDS
        while True:
            try:
                return self.qmp.command("input-send-event", events=events)
            except QmpError as error:
                if "VM not running" not in str(error) or time.monotonic() > deadline:
                    raise
            time.sleep(0.002)

    def send_scancodes(self, codes, delay=0.03):
        """Makes the keyboard deliver these raw set-1 bytes, event by event."""
        for event in keys.scancode_events(codes):
            self.send_events([event])
            time.sleep(delay)

    def mouse_move(self, dx, dy):
        self.send_events([
            {"type": "rel", "data": {"axis": "x", "value": dx}},
            {"type": "rel", "data": {"axis": "y", "value": dy}}])

    def screenshot(self):
        """The screen as a Screenshot (QMP screendump, PPM)."""
        path = os.path.join(self._dir, "screen.ppm")
        self.qmp.command("screendump", filename=path)
        return Screenshot.load(path)

    # --- port 0xE9 ------------------------------------------------------------

    def debugcon_text(self):
        """Everything written to port 0xE9 so far, as text."""
        if self._final_debugcon is not None and self.process is None:
            return self._final_debugcon
        with open(self.debugcon_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def debugcon_reports(self):
        """Port 0xE9's lines of the form "name: result", as results by name:
        how test images that have no console report their checks."""
        reports = {}
        for line in self.debugcon_text().splitlines():
            name, _, result = line.partition(": ")
            reports[name] = result
        return reports

    def wait_for_debugcon(self, text, timeout=10):
        """Waits until port 0xE9 has carried `text`; returns all of it."""
        return wait_until(lambda: (lambda written: text in written and written)(self.debugcon_text()),
                          timeout, f"{text!r} on port 0xE9")


_REGISTER = re.compile(r"\b([A-Z][A-Z0-9]*)\s*=\s*([0-9a-fA-F]+)\b")
_SEGMENT = re.compile(r"^(ES|CS|SS|DS|FS|GS|LDT|TR)\s*=\s*([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+)",
                      re.MULTILINE)
_TABLE = re.compile(r"^(GDT|IDT)\s*=\s*([0-9a-f]+) ([0-9a-f]+)", re.MULTILINE)


def parse_info_registers(text):
    """Turns the monitor's `info registers` text into a dict of ints."""
    state = {}
    for line in text.splitlines():
        if _SEGMENT.match(line) or _TABLE.match(line):
            continue
        for name, value in _REGISTER.findall(line):
            state.setdefault(name, int(value, 16))
    for name, selector, base, limit, flags in _SEGMENT.findall(text):
        state[name] = int(selector, 16)
        state[name + "_BASE"] = int(base, 16)
        state[name + "_LIMIT"] = int(limit, 16)
        state[name + "_FLAGS"] = int(flags, 16)
    for name, base, limit in _TABLE.findall(text):
        state[name + "_BASE"] = int(base, 16)
        state[name + "_LIMIT"] = int(limit, 16)
    return state


@atexit.register
def _close_live_machines():
    for machine in list(_live_machines):
        machine.close()
