// virtio-blk, polled: one request at a time on queue 0, with interrupts
// suppressed. A request is three descriptors (header, data, status byte),
// or two for a flush. The data passes through the driver's own buffer,
// which it took from the heap with the queue, so what the device reaches is
// known to lie below 4 GiB whatever buffer the caller hands in.
//
// A request that does not complete in time leaves the device owning the
// driver's memory: the device is reset and every later request fails, so
// nothing it does afterwards can land in a later request's data.
#include "virtio_blk.h"

#include <errno.h>
#include <string.h>

#include "heap.h"
#include "machine.h"

constexpr uint32_t REQUEST_DATA_BYTES = VIRTIO_BLK_SECTORS_PER_REQUEST * BLOCK_SECTOR_SIZE;
// Written into the status byte before each request: no answer the device
// gives, so a request that it never finished cannot read as success.
constexpr uint8_t STATUS_UNANSWERED = 0xFF;

enum : uint16_t {
    HEADER_DESCRIPTOR = 0,
    DATA_DESCRIPTOR = 1,
    STATUS_DESCRIPTOR_AFTER_DATA = 2,
};

// The memory the device reads and writes besides the queue.
struct request_buffers {
    virtio_blk_header header;
    uint8_t status;
    uint8_t data[REQUEST_DATA_BYTES];
};

struct virtio_blk_disk {
    block_device device;
    uint16_t io_base;
    uint16_t queue_size;
    bool flushes;               // the device caches writes, and FLUSH empties the cache
    bool broken;
    virtq_desc *descriptors;
    volatile uint16_t *avail;   // flags, index, ring
    volatile uint16_t *used;    // flags, index, then the elements
    uint16_t next_avail;
    request_buffers *buffers;
    void *queue_block;          // the heap block that holds the queue
};

static virtio_blk_disk virtio;

static bool reachable(const void *memory, uint64_t length)
{
    uint64_t address = dma_address(memory);
    return address < VIRTIO_DMA_LIMIT && length <= VIRTIO_DMA_LIMIT - address;
}

static void describe(virtio_blk_disk &d, uint16_t index, const void *memory, uint32_t length,
                     uint16_t flags)
{
    d.descriptors[index] = {dma_address(memory), length, flags, (uint16_t)(index + 1)};
}

static const virtq_used_element &used_element(const virtio_blk_disk &d, uint16_t slot)
{
    return ((const virtq_used_element *)(d.used + 2))[slot % d.queue_size];
}

// Posts the request whose buffers are described and waits for its answer.
static int submit(virtio_blk_disk &d, uint32_t type, uint64_t sector, uint32_t data_bytes,
                  uint64_t timeout_ticks)
{
    if (d.broken)
        return -EIO;
    request_buffers &b = *d.buffers;
    b.header = {type, 0, sector};
    b.status = STATUS_UNANSWERED;
    describe(d, HEADER_DESCRIPTOR, &b.header, sizeof b.header, VIRTQ_DESC_F_NEXT);
    uint16_t status_descriptor = DATA_DESCRIPTOR;
    if (data_bytes > 0) {
        uint16_t device_writes = type == VIRTIO_BLK_T_IN ? VIRTQ_DESC_F_WRITE : 0;
        describe(d, DATA_DESCRIPTOR, b.data, data_bytes, VIRTQ_DESC_F_NEXT | device_writes);
        status_descriptor = STATUS_DESCRIPTOR_AFTER_DATA;
    }
    describe(d, status_descriptor, &b.status, sizeof b.status, VIRTQ_DESC_F_WRITE);

    uint16_t slot = d.next_avail++;
    d.avail[2 + slot % d.queue_size] = HEADER_DESCRIPTOR;
    // The descriptors and the ring slot are in memory before the index
    // that hands them over, and the index before the notification.
    __atomic_store_n(&d.avail[1], d.next_avail, __ATOMIC_RELEASE);
    port_outw(d.io_base + VIRTIO_QUEUE_NOTIFY, 0);

    bool answered = block_wait(
        [&] { return __atomic_load_n(&d.used[1], __ATOMIC_ACQUIRE) == d.next_avail; }, timeout_ticks);
    if (!answered || used_element(d, slot).id != HEADER_DESCRIPTOR) {
        d.broken = true;
        port_outb(d.io_base + VIRTIO_DEVICE_STATUS, 0);
        return -EIO;
    }
    return b.status == VIRTIO_BLK_S_OK ? 0 : -EIO;
}

static uint32_t chunk(uint32_t left)
{
    return left < VIRTIO_BLK_SECTORS_PER_REQUEST ? left : VIRTIO_BLK_SECTORS_PER_REQUEST;
}

static int virtio_blk_read(block_device *device, uint64_t first, uint32_t count, void *into)
{
    virtio_blk_disk &d = *(virtio_blk_disk *)device;
    uint8_t *bytes = (uint8_t *)into;
    while (count > 0) {
        uint32_t sectors = chunk(count);
        uint32_t length = sectors * BLOCK_SECTOR_SIZE;
        int result = submit(d, VIRTIO_BLK_T_IN, first, length, BLOCK_REQUEST_TIMEOUT_TICKS);
        if (result != 0)
            return result;
        memcpy(bytes, d.buffers->data, length);
        bytes += length;
        first += sectors;
        count -= sectors;
    }
    return 0;
}

static int virtio_blk_write(block_device *device, uint64_t first, uint32_t count, const void *from)
{
    virtio_blk_disk &d = *(virtio_blk_disk *)device;
    const uint8_t *bytes = (const uint8_t *)from;
    while (count > 0) {
        uint32_t sectors = chunk(count);
        uint32_t length = sectors * BLOCK_SECTOR_SIZE;
        memcpy(d.buffers->data, bytes, length);
        int result = submit(d, VIRTIO_BLK_T_OUT, first, length, BLOCK_REQUEST_TIMEOUT_TICKS);
        if (result != 0)
            return result;
        bytes += length;
        first += sectors;
        count -= sectors;
    }
    return 0;
}

// A device that offers no FLUSH keeps no write cache: what it reported
// written is on the medium.
static int virtio_blk_flush(block_device *device)
{
    virtio_blk_disk &d = *(virtio_blk_disk *)device;
    if (!d.flushes)
        return d.broken ? -EIO : 0;
    return submit(d, VIRTIO_BLK_T_FLUSH, 0, 0, BLOCK_FLUSH_TIMEOUT_TICKS);
}

static const block_operations virtio_blk_operations = {virtio_blk_read, virtio_blk_write,
                                                       virtio_blk_flush};

static void *heap_take(uint64_t bytes) { return heap_alloc(nullptr, nullptr, 0, bytes); }

static void heap_give_back(void *block) { heap_alloc(nullptr, block, 0, 0); }

// The queue, zeroed, at a page boundary of the device's addresses: the
// block is taken a page larger than the queue and the queue placed in it.
static uint8_t *queue_memory(virtio_blk_disk &d)
{
    uint32_t bytes = virtq_bytes(d.queue_size);
    uint8_t *block = (uint8_t *)heap_take((uint64_t)bytes + VIRTIO_PAGE_SIZE - 1);
    d.queue_block = block;
    if (block == nullptr)
        return nullptr;
    uint64_t misalignment = dma_address(block) % VIRTIO_PAGE_SIZE;
    uint8_t *queue = block + (misalignment ? VIRTIO_PAGE_SIZE - misalignment : 0);
    memset(queue, 0, bytes);
    return queue;
}

// The legacy sequence: reset, acknowledge, take the features wanted, give
// the device its queue, and tell it the driver is ready. Memory is taken
// only once the device has shown a usable queue.
static bool start(virtio_blk_disk &d)
{
    uint16_t status_port = d.io_base + VIRTIO_DEVICE_STATUS;
    port_outb(status_port, 0);
    port_outb(status_port, VIRTIO_STATUS_ACKNOWLEDGE);
    port_outb(status_port, VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER);
    d.flushes = port_inl(d.io_base + VIRTIO_DEVICE_FEATURES) & VIRTIO_BLK_F_FLUSH;
    port_outl(d.io_base + VIRTIO_DRIVER_FEATURES, d.flushes ? VIRTIO_BLK_F_FLUSH : 0);

    port_outw(d.io_base + VIRTIO_QUEUE_SELECT, 0);
    d.queue_size = port_inw(d.io_base + VIRTIO_QUEUE_SIZE);
    // A request takes three descriptors.
    if (d.queue_size < 3)
        return false;
    uint8_t *queue = queue_memory(d);
    d.buffers = (request_buffers *)heap_take(sizeof(request_buffers));
    if (queue == nullptr || d.buffers == nullptr || !reachable(queue, virtq_bytes(d.queue_size)) ||
        !reachable(d.buffers, sizeof(request_buffers)))
        return false;
    d.descriptors = (virtq_desc *)queue;
    d.avail = (volatile uint16_t *)(queue + virtq_avail_offset(d.queue_size));
    d.used = (volatile uint16_t *)(queue + virtq_used_offset(d.queue_size));
    // The driver polls the used ring.
    d.avail[0] = VIRTQ_AVAIL_F_NO_INTERRUPT;
    port_outl(d.io_base + VIRTIO_QUEUE_PFN, (uint32_t)(dma_address(queue) / VIRTIO_PAGE_SIZE));

    port_outb(status_port, VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER | VIRTIO_STATUS_DRIVER_OK);
    uint64_t capacity = port_inl(d.io_base + VIRTIO_BLK_CAPACITY) |
                        (uint64_t)port_inl(d.io_base + VIRTIO_BLK_CAPACITY + 4) << 32;
    d.device = {"virtio", capacity, &virtio_blk_operations};
    return capacity > 0;
}

block_device *virtio_blk_open(const pci_function &function)
{
    if (function.vendor_id != VIRTIO_VENDOR || function.device_id != VIRTIO_BLK_LEGACY_DEVICE)
        return nullptr;
    virtio = {};
    virtio.io_base = pci_io_bar(function.address, 0);
    if (virtio.io_base == 0)
        return nullptr;
    pci_enable(function.address, PCI_COMMAND_IO | PCI_COMMAND_BUS_MASTER);
    if (!start(virtio)) {
        port_outb(virtio.io_base + VIRTIO_DEVICE_STATUS, VIRTIO_STATUS_FAILED);
        heap_give_back(virtio.queue_block);
        heap_give_back(virtio.buffers);
        return nullptr;
    }
    return &virtio.device;
}
