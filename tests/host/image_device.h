// A disk image file as a block device: its operations are pread, pwrite and
// fsync on the file, for the store's VFS on the host.
#pragma once

#include "block.h"

struct image_device {
    block_device device;
    int fd;
};

// Opens the image, whose size must be a whole number of sectors; false
// with errno set when it cannot.
bool image_device_open(image_device *image, const char *path);
void image_device_close(image_device *image);
