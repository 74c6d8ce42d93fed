// The block interface's checks, and finding the disk at start.
#include "block.h"

#include <errno.h>

#include "ata.h"
#include "pci.h"
#include "virtio_blk.h"

// Reads and writes are checked against the disk's size, then handed to the driver through the
// device's operations table. Finding the disk takes two steps: one PCI walk notes candidates, and
// a driver opens one only after the walk has ended.
block_device *system_disk;
uint64_t block_sectors_written;
uint64_t block_flushes;

int block_read(block_device *device, uint64_t first, uint32_t count, void *into)
{
    if (!block_request_on_disk(device, first, count))
        return -EINVAL;
    // An empty request still has to pass the range check: on a disk of 100 sectors, first 100 with
    // count 0 returns 0, but first 101 returns -EINVAL.
    return count == 0 ? 0 : device->operations->read(device, first, count, into);
}

int block_write(block_device *device, uint64_t first, uint32_t count, const void *from)
{
    if (!block_request_on_disk(device, first, count))
        return -EINVAL;
    // Counted before the driver answers, so writes that fail are included.
    block_sectors_written += count;
    return count == 0 ? 0 : device->operations->write(device, first, count, from);
}

int block_flush(block_device *device)
{
    block_flushes++;
    return device->operations->flush(device);
}

struct disk_candidates {
    bool virtio_found, ide_found;
    pci_function virtio, ide;
};

static void note_candidate(const pci_function &found, void *context)
{
    disk_candidates &candidates = *(disk_candidates *)context;
    // The flag makes the first match stick when several functions qualify.
    if (!candidates.virtio_found && found.vendor_id == VIRTIO_VENDOR &&
        found.device_id == VIRTIO_BLK_LEGACY_DEVICE) {
        candidates.virtio = found;
        candidates.virtio_found = true;
    }
    if (!candidates.ide_found && found.class_code == PCI_CLASS_MASS_STORAGE &&
        found.subclass == PCI_SUBCLASS_IDE) {
        candidates.ide = found;
        candidates.ide_found = true;
    }
}

block_device *block_find_disk(void)
{
    disk_candidates candidates = {};
    pci_enumerate(note_candidate, &candidates);
    block_device *found = nullptr;
    if (candidates.virtio_found)
        found = virtio_blk_open(candidates.virtio);
    // IDE is also the fallback when a virtio function was found but opening it gave null.
    if (found == nullptr && candidates.ide_found)
        found = ata_open(candidates.ide);
    return found;
}
