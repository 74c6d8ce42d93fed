#!/bin/sh
# debug.sh ELF ISO: boots the ISO in QEMU, paused, with its gdb stub on
# 127.0.0.1:1234, and runs gdb on the kernel's symbols (tools/debug.gdb).
set -eu
elf=$1 iso=$2
here=$(dirname "$0")
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    display="-display gtk"
else
    display="-display none -vnc 127.0.0.1:0"
    echo "No display here: the screen is on VNC at 127.0.0.1:5900."
fi
# shellcheck disable=SC2086
qemu-system-x86_64 -accel tcg -m 256M -boot d -cdrom "$iso" -no-reboot $display \
    -gdb tcp:127.0.0.1:1234 -S \
    -device isa-debugcon,iobase=0xe9,chardev=debugcon -chardev file,id=debugcon,path=/dev/stderr &
qemu=$!
trap 'kill $qemu 2>/dev/null || true' EXIT INT TERM
gdb -q -x "$here/debug.gdb" "$elf"
