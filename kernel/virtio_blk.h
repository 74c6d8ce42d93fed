// virtio-blk over virtio's legacy PCI transport: the device's registers in
// its I/O BAR, the split virtqueue's layout and the block requests.
//
// Legacy, because it is all port I/O (no memory BAR to map, which may lie
// above the identity map), QEMU's virtio-blk-pci offers it by default beside
// the modern transport, and one polled request at a time needs nothing that
// the modern transport adds.
#pragma once

#include <stdint.h>

#include "block.h"
#include "pci.h"

constexpr uint16_t VIRTIO_VENDOR = 0x1AF4;
// The transitional block device, which speaks the legacy transport.
constexpr uint16_t VIRTIO_BLK_LEGACY_DEVICE = 0x1001;

// Offsets in BAR0. The device's own configuration follows the common
// registers; MSI-X, which would move it, stays off.
enum : uint16_t {
    VIRTIO_DEVICE_FEATURES = 0x00,   // 32 bits
    VIRTIO_DRIVER_FEATURES = 0x04,   // 32 bits
    VIRTIO_QUEUE_PFN = 0x08,         // 32 bits: the queue's address / VIRTIO_PAGE_SIZE
    VIRTIO_QUEUE_SIZE = 0x0C,        // 16 bits, fixed by the device
    VIRTIO_QUEUE_SELECT = 0x0E,      // 16 bits
    VIRTIO_QUEUE_NOTIFY = 0x10,      // 16 bits
    VIRTIO_DEVICE_STATUS = 0x12,     // 8 bits; 0 resets the device
    VIRTIO_BLK_CAPACITY = 0x14,      // 64 bits as two 32-bit halves, low first: sectors
};

enum : uint8_t {
    VIRTIO_STATUS_ACKNOWLEDGE = 0x01,
    VIRTIO_STATUS_DRIVER = 0x02,
    VIRTIO_STATUS_DRIVER_OK = 0x04,
    VIRTIO_STATUS_FAILED = 0x80,
};

constexpr uint32_t VIRTIO_BLK_F_FLUSH = 1u << 9;

// The legacy queue's alignment, and the unit of its address register.
constexpr uint32_t VIRTIO_PAGE_SIZE = 4096;

enum : uint16_t {
    VIRTQ_DESC_F_NEXT = 0x1,
    VIRTQ_DESC_F_WRITE = 0x2,        // the device writes this buffer
    VIRTQ_AVAIL_F_NO_INTERRUPT = 0x1,
};

struct virtq_desc {
    uint64_t address;
    uint32_t length;
    uint16_t flags;
    uint16_t next;
};

struct virtq_used_element {
    uint32_t id;
    uint32_t length;
};

// The queue in one block: the descriptor table, the available ring (flags,
// index, a slot per descriptor, the used event), then from the next page
// the used ring (flags, index, an element per descriptor, the avail event).
constexpr uint32_t virtq_avail_offset(uint32_t size) { return 16 * size; }
constexpr uint32_t virtq_used_offset(uint32_t size)
{
    return (virtq_avail_offset(size) + 6 + 2 * size + VIRTIO_PAGE_SIZE - 1) / VIRTIO_PAGE_SIZE *
           VIRTIO_PAGE_SIZE;
}
constexpr uint32_t virtq_bytes(uint32_t size) { return virtq_used_offset(size) + 6 + 8 * size; }

enum : uint32_t {
    VIRTIO_BLK_T_IN = 0,
    VIRTIO_BLK_T_OUT = 1,
    VIRTIO_BLK_T_FLUSH = 4,
};

enum : uint8_t {
    VIRTIO_BLK_S_OK = 0,
    VIRTIO_BLK_S_IOERR = 1,
    VIRTIO_BLK_S_UNSUPP = 2,
};

struct virtio_blk_header {
    uint32_t type;
    uint32_t reserved;
    uint64_t sector;
};

// The sectors that one request moves at most, through the driver's own
// buffer.
constexpr uint32_t VIRTIO_BLK_SECTORS_PER_REQUEST = 128;

// Only the first 4 GiB are mapped one to one, so memory that the device is
// to reach must lie below: the heap does (its length is capped at 2 GiB),
// and the driver checks.
constexpr uint64_t VIRTIO_DMA_LIMIT = 1ull << 32;

// Sets up the device and its one queue; null when it is not a legacy
// virtio block device or will not come up.
block_device *virtio_blk_open(const pci_function &function);
