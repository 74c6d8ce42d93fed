// Fake disk hardware behind the fake machine's ports: a PCI configuration
// space, an IDE channel with up to two drives, and a legacy virtio block
// device whose rings live in the fake heap. Each plays its part of the
// protocol strictly and counts what a driver did wrong.
#pragma once

#include <stdint.h>

#include <array>
#include <deque>
#include <map>
#include <vector>

#include "pci.h"

// Sectors by number, absent ones reading as zeros: sparse, so a disk may be
// as large as LBA48 reaches.
struct fake_sectors {
    std::map<uint64_t, std::array<uint8_t, 512>> written;
    std::array<uint8_t, 512> read(uint64_t sector) const;
};

// The bytes sector n holds in a test's pattern.
std::array<uint8_t, 512> pattern_sector(uint64_t sector);

struct fake_pci_function {
    pci_address address;
    std::array<uint32_t, 64> config;
};

struct fake_pci {
    std::deque<fake_pci_function> functions;  // references to them stay good
    uint32_t address_register = 0;
    unsigned reads = 0;
    // Adds a function with its IDs, class and header type; BARs are set
    // through config afterwards.
    fake_pci_function &add(pci_address at, uint16_t vendor, uint16_t device, uint8_t class_code,
                           uint8_t subclass, uint8_t prog_if = 0, uint8_t header_type = 0);
};

enum class fake_drive_kind { none, disk, packet };

struct fake_drive {
    fake_drive_kind kind = fake_drive_kind::none;
    uint64_t sector_count = 0;
    bool lba = true, lba48 = false;
    fake_sectors sectors;
};

// What a command does wrong, when a test asks for it.
enum class fake_ide_fault { none, never_ready, error_at_command, fault_mid_transfer, no_data };

struct fake_ide {
    uint16_t command_block = 0, control = 0;
    fake_drive drives[2];
    fake_ide_fault fault = fake_ide_fault::none;
    unsigned busy_polls = 0;      // status reads that show busy after each command
    // Registers as the driver left them; LBA48's are two deep.
    uint8_t drive_register = 0, device_control = 0;
    uint8_t sector_count[2] = {}, lba[3][2] = {};
    // The command under way.
    uint8_t status = 0x40, error = 0, command = 0;   // ready from power-on
    unsigned busy_left = 0;
    uint64_t next_sector = 0;
    uint32_t sectors_left = 0;
    std::array<uint16_t, 256> buffer = {};
    unsigned word = 0;
    // What the driver did.
    std::vector<uint8_t> commands;
    unsigned flushes = 0, protocol_errors = 0;
};

// When the device answers a request: at once, after some polls, or never.
enum class fake_virtio_fault { none, io_error, never_answer, wrong_id };

struct fake_virtio_blk {
    uint16_t io_base = 0;
    uint64_t capacity = 0;
    uint32_t device_features = 0;
    uint16_t queue_size = 8;
    fake_virtio_fault fault = fake_virtio_fault::none;
    unsigned answer_after_polls = 0;
    // Registers.
    uint32_t driver_features = 0, queue_pfn = 0;
    uint16_t queue_select = 0;
    uint8_t status = 0;
    std::vector<uint8_t> statuses;  // every value written to the status register
    // The device's progress through the available ring.
    uint16_t seen_avail = 0, used_index = 0;
    unsigned pending_polls = 0;
    bool pending = false;
    fake_sectors sectors;
    std::vector<uint32_t> request_types;
    unsigned protocol_errors = 0;
};

// The hardware that the ports reach; any part may be missing.
struct fake_board {
    fake_pci *pci;
    fake_ide *ide;
    fake_virtio_blk *virtio;
    fake_ide *secondary_ide;
};

// Resets the fake machine and puts the board behind its ports.
void fake_board_install(const fake_board &board);
