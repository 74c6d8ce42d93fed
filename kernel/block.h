// Block devices: disks of 512-byte sectors behind one small interface, the
// bottom layer that storage builds on. Every operation returns 0 or a
// negative errno: -EIO for anything the device did wrong or did not do in
// time, -EINVAL for a request outside the disk.
//
// The drivers poll, one request at a time, and wait at most a bounded
// number of timer ticks; they are called with interrupts on (as all kernel
// code outside the scancode drain runs), so the tick count advances.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "machine.h"

constexpr uint32_t BLOCK_SECTOR_SIZE = 512;
// How long a device may take over one request, and over emptying its write
// cache (which ATA allows to take far longer), in timer ticks.
constexpr uint64_t BLOCK_REQUEST_TIMEOUT_TICKS = 5000;
constexpr uint64_t BLOCK_FLUSH_TIMEOUT_TICKS = 30000;

struct block_device;

// A driver's side of the interface; requests arrive already checked
// against the disk's size, with a count above 0.
struct block_operations {
    int (*read)(block_device *device, uint64_t first, uint32_t count, void *into);
    int (*write)(block_device *device, uint64_t first, uint32_t count, const void *from);
    int (*flush)(block_device *device);
};

struct block_device {
    const char *bus;             // "virtio" or "ide"
    uint64_t sector_count;
    const block_operations *operations;
};

// Whether a request lies wholly on the disk; first + count may not wrap.
inline bool block_request_on_disk(const block_device *device, uint64_t first, uint32_t count)
{
    return first <= device->sector_count && count <= device->sector_count - first;
}

// Sectors first to first + count - 1, into or from count * 512 bytes.
int block_read(block_device *device, uint64_t first, uint32_t count, void *into);
int block_write(block_device *device, uint64_t first, uint32_t count, const void *from);
// Returns once everything written so far is on the medium.
int block_flush(block_device *device);

// What the disks were asked to do since start, for make bench, which
// reads them from outside: sectors sent to be written, and flushes.
extern uint64_t block_sectors_written;
extern uint64_t block_flushes;

// Walks PCI once and opens the first disk found, a virtio one before an
// IDE one; null when there is none.
block_device *block_find_disk(void);

// The disk that main found at start, or null; set once.
extern block_device *system_disk;

// Polls until done() holds, at most timeout_ticks; false when it never did.
template <typename Condition>
static inline bool block_wait(Condition done, uint64_t timeout_ticks)
{
    uint64_t start = tick_count;
    while (!done()) {
        if (tick_count - start >= timeout_ticks)
            return done();
        cpu_relax();
    }
    return true;
}
