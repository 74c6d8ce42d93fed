// ATA disks on an IDE controller, by programmed I/O: the registers of a
// channel and what the driver writes to and reads from them.
#pragma once

#include <stdint.h>

#include "block.h"
#include "pci.h"

// A channel's ports when its controller runs in compatibility mode.
enum : uint16_t {
    ATA_PRIMARY_COMMAND = 0x1F0,
    ATA_PRIMARY_CONTROL = 0x3F6,
    ATA_SECONDARY_COMMAND = 0x170,
    ATA_SECONDARY_CONTROL = 0x376,
};

// Offsets from a channel's command block.
enum : uint16_t {
    ATA_DATA = 0,                // 16 bits wide
    ATA_ERROR = 1,
    ATA_SECTOR_COUNT = 2,
    ATA_LBA_LOW = 3,
    ATA_LBA_MID = 4,
    ATA_LBA_HIGH = 5,
    ATA_DRIVE = 6,
    ATA_STATUS = 7,              // reading it acknowledges the device's interrupt
    ATA_COMMAND = 7,
};
// A native-mode channel's control BAR points two ports before the
// alternate status (read) and device control (write) port.
constexpr uint16_t ATA_NATIVE_CONTROL_OFFSET = 2;

enum : uint8_t {
    ATA_STATUS_ERROR = 0x01,
    ATA_STATUS_DATA_REQUEST = 0x08,
    ATA_STATUS_DEVICE_FAULT = 0x20,
    ATA_STATUS_READY = 0x40,
    ATA_STATUS_BUSY = 0x80,
    // What a channel with no drive behind it reads as: 0 under emulators,
    // all ones on a floating bus.
    ATA_STATUS_NONE = 0x00,
    ATA_STATUS_FLOATING = 0xFF,
};

enum : uint8_t {
    ATA_CONTROL_NO_INTERRUPT = 0x02,
    // Drive register: LBA addressing (with the two bits that old drives
    // want set), the slave bit, and in LBA28 the address's top four bits.
    ATA_DRIVE_LBA = 0xE0,
    ATA_DRIVE_SLAVE = 0x10,
};

enum : uint8_t {
    ATA_READ_SECTORS = 0x20,
    ATA_READ_SECTORS_EXT = 0x24,
    ATA_WRITE_SECTORS = 0x30,
    ATA_WRITE_SECTORS_EXT = 0x34,
    ATA_FLUSH_CACHE = 0xE7,
    ATA_FLUSH_CACHE_EXT = 0xEA,
    ATA_IDENTIFY = 0xEC,
};

// The programming interface's bits for a channel in native mode.
constexpr uint8_t ATA_PRIMARY_NATIVE = 0x01;
constexpr uint8_t ATA_SECONDARY_NATIVE = 0x04;

// IDENTIFY's 256 words, and the ones the driver reads.
constexpr uint32_t ATA_IDENTIFY_WORDS = 256;
enum : uint32_t {
    ATA_ID_CAPABILITIES = 49,
    ATA_ID_LBA28_SECTORS = 60,   // two words, low first
    ATA_ID_COMMAND_SETS = 83,
    ATA_ID_LBA48_SECTORS = 100,  // four words, low first
};
constexpr uint16_t ATA_ID_CAPABILITY_LBA = 1u << 9;
constexpr uint16_t ATA_ID_COMMAND_SET_LBA48 = 1u << 10;

// LBA28 reaches sectors below this, 256 of them per command at most.
constexpr uint64_t ATA_LBA28_LIMIT = 1ull << 28;
constexpr uint32_t ATA_SECTORS_PER_COMMAND = 256;

// The first ATA disk (not a packet device such as a CD drive) on the
// controller's channels, primary master first; null when there is none.
block_device *ata_open(const pci_function &controller);
