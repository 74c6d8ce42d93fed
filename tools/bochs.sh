#!/bin/sh
# bochs.sh ISO: boots the ISO under Bochs with magic breakpoints on, so that
# debug_break (xchg %bx,%bx) stops in Bochs's debugger where the build has one.
set -eu
iso=$(realpath "$1")
rc=$(mktemp)
trap 'rm -f "$rc"' EXIT
if [ -n "${DISPLAY:-}" ]; then display="x"; else display="term"; fi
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
log: -
RC
exec bochs -q -f "$rc"
