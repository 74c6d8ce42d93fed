#!/bin/sh
# run.sh ISO [--kvm] [--uefi] [--disk IMAGE]: boots Quillbase in QEMU, under
# the BIOS or, with --uefi, under OVMF (Debian's ovmf: its code read-only, and a copy of
# its variable store kept as ovmf_vars.fd beside the ISO). The terminal is
# the serial console; the screen is a window where a display exists, else a
# VNC server on 127.0.0.1, port $VNC_PORT or else the first free one from
# 5900. Bytes written to port 0xE9 go to debugcon.log beside the ISO; QMP
# listens on quillbase.qmp there. Started without a terminal, the serial
# line is the socket quillbase.serial there instead (what
# tools/quillbase-run --attach connects to), and QMP's quit or the process
# id it prints stops it. --disk attaches IMAGE as a virtio disk, first
# creating it, empty and sparse, of DISK_SIZE, when it does not exist.
set -eu
iso=$1
shift
here=$(dirname "$0")
dir=$(dirname "$iso")
OVMF_CODE=/usr/share/OVMF/OVMF_CODE.fd
OVMF_VARS=/usr/share/OVMF/OVMF_VARS.fd
accel="-accel tcg"
firmware=""
drive=""
DISK_SIZE=256M
while [ $# -gt 0 ]; do
    option=$1
    shift
    case $option in
    --kvm) accel="-accel kvm -cpu host" ;;
    --uefi)
        for f in "$OVMF_CODE" "$OVMF_VARS"; do
            [ -f "$f" ] || { echo "run: $f is missing (tools/setup.sh installs ovmf)" >&2; exit 1; }
        done
        [ -f "$dir/ovmf_vars.fd" ] || cp "$OVMF_VARS" "$dir/ovmf_vars.fd"
        firmware="-drive if=pflash,format=raw,readonly=on,file=$OVMF_CODE
                  -drive if=pflash,format=raw,file=$dir/ovmf_vars.fd"
        ;;
    --disk)
        [ $# -gt 0 ] || { echo "run: --disk needs an image" >&2; exit 2; }
        image=$1
        shift
        if [ ! -e "$image" ]; then
            truncate -s "$DISK_SIZE" "$image"
            echo "run: $image created, empty ($DISK_SIZE, sparse)"
        fi
        # QEMU's options escape a comma by doubling it: no path adds an option.
        drive="file=$(printf '%s' "$image" | sed 's/,/,,/g'),if=virtio,format=raw"
        ;;
    *) echo "usage: run.sh ISO [--kvm] [--uefi] [--disk IMAGE]" >&2; exit 2 ;;
    esac
done

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    display="-display gtk"
    screen="the QEMU window"
else
    vnc_port=${VNC_PORT:-$("$here/free-port.sh" 5900)}
    display="-display none -vnc 127.0.0.1:$((vnc_port - 5900))"
    screen="VNC on 127.0.0.1:$vnc_port"
fi
terminal=
if [ -t 0 ]; then
    # Ctrl+A X quits; Ctrl+A Ctrl+A sends a Ctrl+A.
    serial="-serial mon:stdio"
    line="this terminal (Ctrl+A X quits)"
    terminal=$(stty -g)
else
    rm -f "$dir/quillbase.serial"
    serial="-chardev socket,id=serial,path=$dir/quillbase.serial,server=on,wait=off -serial chardev:serial"
    line="$dir/quillbase.serial"
fi
echo "Quillbase: serial console on $line, screen on $screen, port 0xE9 in $dir/debugcon.log."
if [ -n "$terminal" ]; then
    # QEMU leaves the terminal's output processing on, whose ONLCR would
    # turn the system's CR LF into CR CR LF; the settings come back after.
    trap 'stty "$terminal"' EXIT
    stty -onlcr
    run=
else
    # exec keeps this shell's process id for QEMU.
    echo "Quillbase: to stop it, send QMP's quit to $dir/quillbase.qmp, or kill $$."
    run=exec
fi
# shellcheck disable=SC2086
$run qemu-system-x86_64 $accel $firmware ${drive:+-drive "$drive"} -m 256M -boot d -cdrom "$iso" -no-reboot $display $serial \
    -qmp "unix:$dir/quillbase.qmp,server=on,wait=off" \
    -device isa-debugcon,iobase=0xe9,chardev=debugcon \
    -chardev "file,id=debugcon,path=$dir/debugcon.log"
