"""Disks for a machine: scratch images, QEMU's -drive for them on either
bus, and blkdebug configurations that make the device fail a request.

    image = scratch_image(directory, 4 * MIB)
    Machine(qemu_args=drive_args(image, "ide"))
    config = blkdebug_config(directory, "flush", after=2)   # the third flush fails
    Machine(qemu_args=drive_args(image, "virtio", config))

A device error reaches the guest as the bus reports one (werror and rerror
"report"), never as a stopped machine.
"""

import os

MIB = 1 << 20
BUSES = ("virtio", "ide")
EIO = 5
# The blkdebug event that comes before each request of a kind (QEMU's raw
# format and its flush emit them), and blkdebug's name of the kind.
BLKDEBUG_EVENTS = {"write": ("write_aio", "write"), "flush": ("flush_to_disk", "flush")}
BLKDEBUG_FIRST_STATE = 1
# The kernel's block interface (kernel/block.h) in its ELF: the requests
# every disk gets pass through these, and the counters make bench reads.
BLOCK_WRITE = "_Z11block_writeP12block_devicemjPKv"
BLOCK_FLUSH = "_Z11block_flushP12block_device"
SECTORS_WRITTEN, FLUSHES = "block_sectors_written", "block_flushes"


def scratch_image(directory, size, name="disk.img"):
    """An all-zero sparse image of `size` bytes in `directory`: an empty disk."""
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def drive_args(image, bus, blkdebug=None):
    """QEMU's arguments for `image` as the first disk on `bus`, through the
    blkdebug configuration `blkdebug` when given. A comma in a path is
    doubled, as QEMU's options escape it, so that no path adds an option."""
    if bus not in BUSES:
        raise ValueError(f"bus {bus!r}: one of {', '.join(BUSES)}")
    file = f"blkdebug:{blkdebug}:{image}" if blkdebug else image
    return ["-drive", f"file={file.replace(',', ',,')},if={bus},format=raw,index=0,"
                      "werror=report,rerror=report"]


def blkdebug_config(directory, request, after=0, errno=EIO):
    """A blkdebug configuration in `directory` under which the request of
    type `request` ("write" or "flush") that follows `after` of its kind
    fails once with `errno`; the others succeed. blkdebug has no counter:
    each of those `after` requests moves a state machine one state on, and
    the error belongs to the state they end in."""
    event, iotype = BLKDEBUG_EVENTS[request]
    rules = [f'[set-state]\nevent = "{event}"\nstate = "{state}"\nnew_state = "{state + 1}"\n'
             for state in range(BLKDEBUG_FIRST_STATE, BLKDEBUG_FIRST_STATE + after)]
    rules.append(f'[inject-error]\nevent = "{event}"\niotype = "{iotype}"\nerrno = "{errno}"\n'
                 f'state = "{BLKDEBUG_FIRST_STATE + after}"\nonce = "on"\n')
    path = os.path.join(directory, f"blkdebug-{request}-{after}.conf")
    with open(path, "w") as f:
        f.write("\n".join(rules))
    return path
