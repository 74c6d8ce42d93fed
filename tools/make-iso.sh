#!/bin/sh
# make-iso.sh KERNEL.elf OUT.iso [WxH]
# A BIOS GRUB image that boots the kernel with the multiboot2 command at once,
# in a 32-bit graphics mode of the given size. The mode is set through the
# VBE BIOS (GRUB's vbe driver, not all_video's native ones), so the boot
# information's VBE tag describes it; and after the multiboot2 command,
# which would otherwise reset gfxpayload to "auto" for our header's
# size-less framebuffer request.
set -eu
kernel=$1 iso=$2 mode=${3:-1024x768}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/boot/grub"
cp "$kernel" "$dir/boot/quillbase.elf"
cat > "$dir/boot/grub/grub.cfg" <<CFG
set timeout=0
set default=0
insmod vbe
menuentry "Quillbase" {
    multiboot2 /boot/quillbase.elf
    set gfxpayload=${mode}x32
    boot
}
CFG
grub-mkrescue -d /usr/lib/grub/i386-pc -o "$iso.tmp" "$dir" >/dev/null 2>&1 ||
    { grub-mkrescue -d /usr/lib/grub/i386-pc -o "$iso.tmp" "$dir"; exit 1; }
mv "$iso.tmp" "$iso"
