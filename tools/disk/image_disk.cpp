#include "image_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int image_of(block_device *device)
{
    return ((image_disk *)device)->fd;
}

// Whole transfers, or EIO: a short one is the image's fault. A request off
// the disk is refused, so a write never grows the image.
int block_read(block_device *device, uint64_t first, uint32_t count, void *into)
{
    if (!block_request_on_disk(device, first, count))
        return -EINVAL;
    size_t length = (size_t)count * BLOCK_SECTOR_SIZE;
    ssize_t done = pread(image_of(device), into, length, (off_t)(first * BLOCK_SECTOR_SIZE));
    return done == (ssize_t)length ? 0 : -EIO;
}

int block_write(block_device *device, uint64_t first, uint32_t count, const void *from)
{
    if (!block_request_on_disk(device, first, count))
        return -EINVAL;
    size_t length = (size_t)count * BLOCK_SECTOR_SIZE;
    ssize_t done = pwrite(image_of(device), from, length, (off_t)(first * BLOCK_SECTOR_SIZE));
    return done == (ssize_t)length ? 0 : -EIO;
}

int block_flush(block_device *device)
{
    return fsync(image_of(device)) == 0 ? 0 : -EIO;
}

// QEMU takes open-file-description locks on bytes of its images (its
// "locking" option, on by default). A write lock over the whole file
// conflicts with every one of them, in one step that no start of QEMU can
// slip between.
static bool lock_whole(int fd)
{
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

const char *image_disk_open(image_disk *image, const char *path)
{
    image->fd = open(path, O_RDWR | O_CLOEXEC);
    if (image->fd < 0)
        return strerror(errno);
    const char *failure = nullptr;
    struct stat status;
    if (fstat(image->fd, &status) != 0)
        failure = strerror(errno);
    else if (!S_ISREG(status.st_mode))
        failure = "not a regular file";
    else if (status.st_size % BLOCK_SECTOR_SIZE != 0)
        failure = "its size is not a whole number of 512-byte sectors";
    else if (!lock_whole(image->fd))
        failure = errno == EAGAIN || errno == EACCES ? "in use by a running system (it holds a lock on the image)"
                                                     : strerror(errno);
    if (failure != nullptr) {
        image_disk_close(image);
        return failure;
    }
    image->device.bus = "image";
    image->device.sector_count = (uint64_t)status.st_size / BLOCK_SECTOR_SIZE;
    image->device.operations = nullptr;  // the block functions above serve it directly
    return nullptr;
}

void image_disk_close(image_disk *image)
{
    close(image->fd);
    image->fd = -1;
}
