#!/bin/sh
# make-iso.sh KERNEL.elf OUT.iso [WxH]
# One hybrid GRUB image that boots from a CD and from a USB stick (written
# with dd), under the BIOS and under UEFI, and runs the kernel with the
# multiboot2 command at once, in a 32-bit graphics mode of the given size.
# Under the BIOS the mode is set through the VBE BIOS (GRUB's vbe driver,
# not all_video's native ones), so the boot information's VBE tag
# describes it; under UEFI through GOP, where only the framebuffer tag
# does. gfxpayload is set after the multiboot2 command, which would
# otherwise reset it to "auto" for our header's size-less framebuffer
# request.
set -eu
kernel=$1 iso=$2 mode=${3:-1024x768}
GRUB_LIB=/usr/lib/grub
for platform in i386-pc x86_64-efi; do
    [ -d "$GRUB_LIB/$platform" ] ||
        { echo "make-iso: $GRUB_LIB/$platform is missing (tools/setup.sh installs it)" >&2; exit 1; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/boot/grub"
cp "$kernel" "$dir/boot/quillbase.elf"
cat > "$dir/boot/grub/grub.cfg" <<CFG
set timeout=0
set default=0
if [ "\$grub_platform" = efi ]; then
    insmod efi_gop
else
    insmod vbe
fi
menuentry "Quillbase" {
    multiboot2 /boot/quillbase.elf
    set gfxpayload=${mode}x32
    boot
}
CFG
# Without -d, grub-mkrescue puts in every platform found under $GRUB_LIB:
# the BIOS's El Torito and MBR images and the EFI system partition's.
grub-mkrescue -o "$iso.tmp" "$dir" >/dev/null 2>&1 ||
    { grub-mkrescue -o "$iso.tmp" "$dir"; exit 1; }
mv "$iso.tmp" "$iso"
