/*
 * Serves a block device's reads, writes and flushes from a disk image file: opening checks the
 * file and fills in the device, and the operations then turn sector numbers into byte offsets on
 * its descriptor.
 */
#include "image_device.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static int image_of(block_device *device)
{
    // The cast relies on device being the first member of image_device, which gives both the same
    // address.
    return ((image_device *)device)->fd;
}

// Whole transfers, or EIO: a short one is the image's fault.
static int image_read(block_device *device, uint64_t first, uint32_t count, void *into)
{
    size_t length = (size_t)count * BLOCK_SECTOR_SIZE;
    ssize_t done = pread(image_of(device), into, length, (off_t)(first * BLOCK_SECTOR_SIZE));
    return done == (ssize_t)length ? 0 : -EIO;
}

static int image_write(block_device *device, uint64_t first, uint32_t count, const void *from)
{
    size_t length = (size_t)count * BLOCK_SECTOR_SIZE;
    ssize_t done = pwrite(image_of(device), from, length, (off_t)(first * BLOCK_SECTOR_SIZE));
    return done == (ssize_t)length ? 0 : -EIO;
}

static int image_flush(block_device *device)
{
    return fsync(image_of(device)) == 0 ? 0 : -EIO;
}

static const block_operations image_operations = {image_read, image_write, image_flush};

bool image_device_open(image_device *image, const char *path)
{
    image->fd = open(path, O_RDWR | O_CLOEXEC);
    if (image->fd < 0)
        return false;
    struct stat status;
    if (fstat(image->fd, &status) != 0 || status.st_size % BLOCK_SECTOR_SIZE != 0) {
        close(image->fd);
        // Set after close, which may change errno itself.
        errno = EINVAL;
        return false;
    }
    image->device.bus = "image";
    image->device.sector_count = (uint64_t)status.st_size / BLOCK_SECTOR_SIZE;
    image->device.operations = &image_operations;
    return true;
}

void image_device_close(image_device *image)
{
    close(image->fd);
    // An operation on a closed image then fails with -EIO, and cannot reach a descriptor that
    // reuses the number.
    image->fd = -1;
}
