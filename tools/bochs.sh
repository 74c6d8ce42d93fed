#!/bin/sh
# bochs.sh ISO: boots the ISO under Bochs with magic breakpoints on, so that
# debug_break (xchg %bx,%bx) stops in Bochs's debugger where the build has one.
set -eu
iso=$(realpath "$1")
rc=$(mktemp)
trap 'rm -f "$rc"' EXIT
if [ -n "${DISPLAY:-}" ]; then
    display="x"
else
    # Bochs's text front end cannot show a 32-bit graphics mode.
    display='rfb, options="timeout=0"'
    echo "No display here: Bochs serves the screen over VNC on port 5900."
fi
echo "Bochs starts in its debugger: type c to run; it stops again at every debug_break."
cat > "$rc" <<RC
megs: 256
cpu: model=corei7_sandy_bridge_2600k
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/vgabios/vgabios.bin
vga: extension=vbe
ata0-master: type=cdrom, path=$iso, status=inserted
boot: cdrom
magic_break: enabled=1
port_e9_hack: enabled=1
display_library: $display
log: $(dirname "$iso")/bochs.log
RC
exec bochs -q -f "$rc"
