"""ISOs of a kernel at a chosen video mode, made by tools/make-iso.sh and
cached under the build directory per (kernel, mode)."""

import fcntl
import os
import subprocess

from .paths import build_dir, source_dir


def iso_for(elf, mode):
    """The ISO that boots `elf` with GRUB at `mode` ("WxH"), made when
    missing or older than the kernel or the script. Safe when several tests
    ask for the same one at once."""
    width, height = (int(n) for n in mode.split("x"))
    script = os.path.join(source_dir(), "tools", "make-iso.sh")
    cache = os.path.join(build_dir(), "harness-iso")
    os.makedirs(cache, exist_ok=True)
    name = os.path.splitext(os.path.basename(elf))[0]
    iso = os.path.join(cache, f"{name}-{width}x{height}.iso")
    with open(iso + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        newest_input = max(os.path.getmtime(elf), os.path.getmtime(script))
        if not os.path.exists(iso) or os.path.getmtime(iso) < newest_input:
            subprocess.run([script, elf, iso, f"{width}x{height}"], check=True,
                           capture_output=True, timeout=120)
    return iso
