#!/bin/sh
# debug.sh ELF ISO: boots the ISO in QEMU, paused, with its gdb stub, and
# runs gdb on the kernel's symbols (tools/debug.gdb). Ctrl+C in gdb stops
# the guest; quitting gdb ends QEMU.
# Endpoints: the gdb stub on 127.0.0.1, port $GDB_PORT or else the first
# free one from 1234; without a display, VNC on 127.0.0.1, port $VNC_PORT
# or else the first free one from 5900. As under tools/run.sh without a
# terminal (this one is gdb's), the serial line is the socket
# quillbase.serial beside the ISO, QMP listens on quillbase.qmp and port
# 0xE9 goes to debugcon.log there, so tools/quillbase-run --attach and
# tools/screen-text --qmp reach the system being debugged.
set -eu
elf=$1 iso=$2
here=$(dirname "$0")
dir=$(dirname "$iso")
gdb_port=${GDB_PORT:-$("$here/free-port.sh" 1234)}
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    display="-display gtk"
else
    vnc_port=${VNC_PORT:-$("$here/free-port.sh" 5900)}
    display="-display none -vnc 127.0.0.1:$((vnc_port - 5900))"
    echo "No display here: the screen is on VNC at 127.0.0.1:$vnc_port."
fi
echo "gdb stub on 127.0.0.1:$gdb_port, serial line on $dir/quillbase.serial, QMP on $dir/quillbase.qmp, port 0xE9 in $dir/debugcon.log."
: > "$dir/debugcon.log"
rm -f "$dir/quillbase.serial"
# A session of its own keeps the terminal's Ctrl+C, meant for gdb, from
# reaching QEMU, which would take it as a request to quit.
# shellcheck disable=SC2086
setsid qemu-system-x86_64 -accel tcg -m 256M -boot d -cdrom "$iso" -no-reboot $display \
    -gdb "tcp:127.0.0.1:$gdb_port" -S \
    -chardev "socket,id=serial,path=$dir/quillbase.serial,server=on,wait=off" -serial chardev:serial \
    -qmp "unix:$dir/quillbase.qmp,server=on,wait=off" \
    -device isa-debugcon,iobase=0xe9,chardev=debugcon \
    -chardev "file,id=debugcon,path=$dir/debugcon.log" &
qemu=$!
tail -n +1 -f "$dir/debugcon.log" &
tail=$!
trap 'kill $qemu $tail 2>/dev/null || true' EXIT
# The shell outlives gdb's Ctrl+C and cleans up when gdb ends.
trap : INT
trap 'exit 143' TERM HUP
gdb -q -ex "target remote 127.0.0.1:$gdb_port" -x "$here/debug.gdb" "$elf"
