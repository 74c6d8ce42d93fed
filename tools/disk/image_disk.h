// A disk image file as the host tool's disk: the block interface
// (kernel/block.h) over pread, pwrite and fsync on the file, for the
// store's VFS. kernel/block.cpp is the system's side of the same interface.
#pragma once

#include "block.h"

struct image_disk {
    block_device device;
    int fd;
};

// Opens the image, a regular file of whole sectors, for reading and
// writing, and locks it whole, so that a running system that holds it
// open refuses this open and a system started later refuses the image.
// Null when it is open; else why not, in a few words.
const char *image_disk_open(image_disk *image, const char *path);
void image_disk_close(image_disk *image);
