#!/bin/sh
# bochs.sh [--headless] [--commands FILE] [--log FILE] ISO
# Boots the ISO under Bochs with magic breakpoints on: Bochs starts in its
# debugger and stops there again at every debug_break (xchg %bx,%bx).
#   --commands FILE  debugger commands run first; the debugger reads the
#                    terminal after them, and ends Bochs at end of input
#   --headless       no window and no VNC server (for tests)
#   --log FILE       Bochs's log (default: bochs.log beside the ISO)
# Without a display, Bochs's screen is served over VNC on 127.0.0.1, port
# $VNC_PORT or else the first free one from 5900.
#
# Keys, in the terminal: Ctrl+C stops the guest at Bochs's debugger prompt
# (<bochs:N>); there c goes on, s steps, r shows the registers and q quits.
#
# Bochs offers only the VBE modes that its display library can show, and its
# own VNC server shows no more than 720x480 in 8 bits, where GRUB's vbe
# module finds no 32-bit mode. So Bochs always draws into an X display: the
# user's, or else a virtual one (Xvfb), which x11vnc serves.
set -eu
here=$(dirname "$0")
headless="" commands="" log=""
while [ $# -gt 1 ]; do
    case $1 in
    --headless) headless=1; shift ;;
    --commands) commands=$(realpath "$2"); shift 2 ;;
    --log) log=$(realpath "$2"); shift 2 ;;
    *) break ;;
    esac
done
iso=$(realpath "$1")
[ -n "$log" ] || log="$(dirname "$iso")/bochs.log"

work=$(mktemp -d)
cleanup() {
    [ -z "${vnc:-}" ] || kill "$vnc" 2>/dev/null || true
    [ -z "${xvfb:-}" ] || kill "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
# Ctrl+C belongs to Bochs, whose debugger takes it as "stop here". The
# terminal sends it to its whole foreground group: the X server and the
# VNC server run in sessions of their own, out of its reach.
trap : INT
trap 'exit 143' TERM HUP

# A screen larger than the 1024x768 mode that the image asks GRUB for.
XVFB_SCREEN=1280x1024x24
if [ -n "$headless" ] || [ -z "${DISPLAY:-}" ]; then
    setsid Xvfb -displayfd 3 -screen 0 "$XVFB_SCREEN" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb=$!
    while [ ! -s "$work/display" ]; do
        kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
        sleep 0.1
    done
    DISPLAY=:$(cat "$work/display")
    export DISPLAY
    if [ -z "$headless" ]; then
        port=${VNC_PORT:-$("$here/free-port.sh" 5900)}
        setsid x11vnc -quiet -display "$DISPLAY" -rfbport "$port" -localhost -forever -shared -nopw \
            >"$work/x11vnc.log" 2>&1 &
        vnc=$!
        echo "No display here: Bochs's screen is on VNC at 127.0.0.1:$port."
    fi
fi

cat > "$work/bochsrc" <<RC
megs: 256
cpu: model=corei7_sandy_bridge_2600k, ips=50000000
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/vgabios/vgabios.bin
vga: extension=vbe
ata0-master: type=cdrom, path=$iso, status=inserted
boot: cdrom
magic_break: enabled=1
port_e9_hack: enabled=1
sound: waveoutdrv=dummy, waveindrv=dummy, midioutdrv=dummy
speaker: enabled=0
display_library: x
log: $log
RC
[ -n "$commands" ] ||
    echo "Bochs starts in its debugger: c runs; it stops again at every debug_break and at Ctrl+C; q quits."
bochs -q -f "$work/bochsrc" ${commands:+-rc "$commands"}
