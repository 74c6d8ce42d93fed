#!/bin/sh
# make-iso.sh KERNEL.elf OUT.iso [WxH]
# A BIOS GRUB image that boots the kernel with the multiboot2 command at once,
# in a 32-bit graphics mode of the given size.
set -eu
kernel=$1 iso=$2 mode=${3:-1024x768}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/boot/grub"
cp "$kernel" "$dir/boot/quillbase.elf"
cat > "$dir/boot/grub/grub.cfg" <<CFG
set timeout=0
set default=0
insmod all_video
menuentry "Quillbase" {
    set gfxpayload=${mode}x32
    multiboot2 /boot/quillbase.elf
    boot
}
CFG
grub-mkrescue -d /usr/lib/grub/i386-pc -o "$iso.tmp" "$dir" >/dev/null 2>&1 ||
    { grub-mkrescue -d /usr/lib/grub/i386-pc -o "$iso.tmp" "$dir"; exit 1; }
mv "$iso.tmp" "$iso"
