"""Where the build and the sources are: QB_BUILD and QB_SOURCE."""

import os

_SOURCE_DEFAULT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def source_dir():
    """The source tree: $QB_SOURCE, else the tree this package lives in."""
    return os.environ.get("QB_SOURCE") or _SOURCE_DEFAULT


def build_dir():
    """The build directory: $QB_BUILD, else build/ of the source tree."""
    return os.environ.get("QB_BUILD") or os.path.join(source_dir(), "build")


def image_elf(name):
    """The kernel ELF of image `name` (build/<name>.elf)."""
    return os.path.join(build_dir(), name + ".elf")


def image_iso(name):
    """The ISO that the build made for image `name` (build/<name>.iso)."""
    return os.path.join(build_dir(), name + ".iso")
