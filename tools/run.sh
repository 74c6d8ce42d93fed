#!/bin/sh
# run.sh ISO [--kvm]: boots Quillbase in QEMU, in a window where a display
# exists, else headless with a VNC server to look at it.
set -eu
iso=$1
accel="-accel tcg"
[ "${2:-}" = "--kvm" ] && accel="-accel kvm -cpu host"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    display="-display gtk"
else
    display="-display none -vnc 127.0.0.1:0"
    echo "No display here: QEMU serves the screen over VNC on 127.0.0.1:5900"
    echo "(from another machine: ssh -L 5900:127.0.0.1:5900 this-host, then a VNC viewer on localhost:5900)."
    echo "Press Ctrl+C to stop."
fi
# shellcheck disable=SC2086
exec qemu-system-x86_64 $accel -m 256M -boot d -cdrom "$iso" -no-reboot $display \
    -device isa-debugcon,iobase=0xe9,chardev=debugcon -chardev stdio,id=debugcon
