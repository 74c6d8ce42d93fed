#!/bin/sh
# Installs what building, running and testing need, where it is missing.
# Needs root (apt-get) only when something is missing.
set -eu

PACKAGES="build-essential cmake patch xz-utils tcl python3 binutils
qemu-system-x86 grub-pc-bin grub-efi-amd64-bin grub-common xorriso mtools ovmf
googletest libgtest-dev clang libclang-rt-14-dev valgrind gdb
lua5.2 lua-filesystem
bochs bochsbios vgabios bochs-x xvfb xauth x11vnc"

missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "setup: installing$missing"
if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root, or install:$missing" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
