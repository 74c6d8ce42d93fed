#!/bin/sh
# run.sh ISO [--kvm]: boots Quillbase in QEMU, in a window where a display
# exists, else headless with a VNC server to look at it. Bytes written to
# port 0xE9 go to debugcon.log beside the ISO and to this terminal; QMP
# listens on quillbase.qmp there (tools/quillbase-run --attach uses both).
set -eu
iso=$1
dir=$(dirname "$iso")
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
: > "$dir/debugcon.log"
tail -n +1 -f "$dir/debugcon.log" &
tail=$!
trap 'kill $tail 2>/dev/null || true' EXIT INT TERM
# shellcheck disable=SC2086
qemu-system-x86_64 $accel -m 256M -boot d -cdrom "$iso" -no-reboot $display \
    -qmp "unix:$dir/quillbase.qmp,server=on,wait=off" \
    -device isa-debugcon,iobase=0xe9,chardev=debugcon \
    -chardev "file,id=debugcon,path=$dir/debugcon.log"
