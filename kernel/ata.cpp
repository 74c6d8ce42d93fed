// ATA PIO: every command polls the alternate status register (which leaves
// the device's interrupt alone; the driver switches that off anyway), each
// wait bounded by the tick count. The driver moves the sectors itself
// through the data port, so the caller's buffer may lie anywhere.
#include "ata.h"

#include <errno.h>

#include "machine.h"

struct ata_disk {
    block_device device;
    uint16_t command_block;
    uint16_t control;
    uint8_t drive;               // 0 for the master, ATA_DRIVE_SLAVE for the slave
    bool lba48;
};

static ata_disk ata;

static uint8_t alternate_status(const ata_disk &d) { return port_inb(d.control); }

// A device may take 400 ns to show a new status after a drive select or a
// command: four reads of a port take at least that.
static void settle(const ata_disk &d)
{
    for (int i = 0; i < 4; i++)
        alternate_status(d);
}

static bool wait_idle(const ata_disk &d, uint64_t timeout_ticks)
{
    return block_wait([&] { return !(alternate_status(d) & ATA_STATUS_BUSY); }, timeout_ticks);
}

// Waits for the device to want a sector moved: true only when it does,
// without an error.
static bool wait_data(const ata_disk &d)
{
    uint8_t status = 0;
    bool answered = block_wait(
        [&] {
            status = alternate_status(d);
            return !(status & ATA_STATUS_BUSY) &&
                   (status & (ATA_STATUS_DATA_REQUEST | ATA_STATUS_ERROR | ATA_STATUS_DEVICE_FAULT));
        },
        BLOCK_REQUEST_TIMEOUT_TICKS);
    return answered && !(status & (ATA_STATUS_ERROR | ATA_STATUS_DEVICE_FAULT));
}

// The status once the device is idle again, read from the status register
// itself so that the device's interrupt is acknowledged: true when the
// command ended without an error and wants no more data.
static bool finished_well(const ata_disk &d, uint64_t timeout_ticks)
{
    if (!wait_idle(d, timeout_ticks))
        return false;
    uint8_t status = port_inb(d.command_block + ATA_STATUS);
    return !(status & (ATA_STATUS_ERROR | ATA_STATUS_DEVICE_FAULT | ATA_STATUS_DATA_REQUEST));
}

static bool select(const ata_disk &d, uint8_t address_bits)
{
    port_outb(d.command_block + ATA_DRIVE, ATA_DRIVE_LBA | d.drive | address_bits);
    settle(d);
    return wait_idle(d, BLOCK_REQUEST_TIMEOUT_TICKS);
}

// Selects the drive and sends a command for count sectors from first (a
// count of ATA_SECTORS_PER_COMMAND is sent as 0, which means that many).
static bool issue(const ata_disk &d, uint8_t command, uint64_t first, uint32_t count, bool lba48)
{
    if (!select(d, lba48 ? 0 : (uint8_t)(first >> 24 & 0x0F)))
        return false;
    uint16_t base = d.command_block;
    if (lba48) {
        // The high-order bytes go first: each register keeps the previous
        // byte written to it.
        port_outb(base + ATA_SECTOR_COUNT, (uint8_t)(count >> 8));
        port_outb(base + ATA_LBA_LOW, (uint8_t)(first >> 24));
        port_outb(base + ATA_LBA_MID, (uint8_t)(first >> 32));
        port_outb(base + ATA_LBA_HIGH, (uint8_t)(first >> 40));
    }
    port_outb(base + ATA_SECTOR_COUNT, (uint8_t)count);
    port_outb(base + ATA_LBA_LOW, (uint8_t)first);
    port_outb(base + ATA_LBA_MID, (uint8_t)(first >> 8));
    port_outb(base + ATA_LBA_HIGH, (uint8_t)(first >> 16));
    port_outb(base + ATA_COMMAND, command);
    settle(d);
    return true;
}

static void read_sector(const ata_disk &d, uint8_t *into)
{
    for (uint32_t i = 0; i < BLOCK_SECTOR_SIZE; i += 2) {
        uint16_t word = port_inw(d.command_block + ATA_DATA);
        into[i] = (uint8_t)word;
        into[i + 1] = (uint8_t)(word >> 8);
    }
}

static void write_sector(const ata_disk &d, const uint8_t *from)
{
    for (uint32_t i = 0; i < BLOCK_SECTOR_SIZE; i += 2)
        port_outw(d.command_block + ATA_DATA, (uint16_t)(from[i] | from[i + 1] << 8));
}

// Requests that reach past LBA28's sectors take the 48-bit commands.
static bool needs_lba48(uint64_t first, uint32_t count) { return first + count > ATA_LBA28_LIMIT; }

static uint32_t chunk(uint32_t left) { return left < ATA_SECTORS_PER_COMMAND ? left : ATA_SECTORS_PER_COMMAND; }

// Reads into `into`, or writes from `from`: the two directions differ only
// in their commands and in which way each sector crosses the data port.
static int ata_transfer(const ata_disk &d, uint64_t first, uint32_t count, uint8_t *into,
                        const uint8_t *from)
{
    while (count > 0) {
        uint32_t sectors = chunk(count);
        bool lba48 = needs_lba48(first, sectors);
        uint8_t command = from != nullptr ? (lba48 ? ATA_WRITE_SECTORS_EXT : ATA_WRITE_SECTORS)
                                          : (lba48 ? ATA_READ_SECTORS_EXT : ATA_READ_SECTORS);
        if (!issue(d, command, first, sectors, lba48))
            return -EIO;
        for (uint32_t i = 0; i < sectors; i++) {
            if (!wait_data(d))
                return -EIO;
            if (from != nullptr) {
                write_sector(d, from);
                from += BLOCK_SECTOR_SIZE;
            } else {
                read_sector(d, into);
                into += BLOCK_SECTOR_SIZE;
            }
        }
        if (!finished_well(d, BLOCK_REQUEST_TIMEOUT_TICKS))
            return -EIO;
        first += sectors;
        count -= sectors;
    }
    return 0;
}

static int ata_read(block_device *device, uint64_t first, uint32_t count, void *into)
{
    return ata_transfer(*(const ata_disk *)device, first, count, (uint8_t *)into, nullptr);
}

static int ata_write(block_device *device, uint64_t first, uint32_t count, const void *from)
{
    return ata_transfer(*(const ata_disk *)device, first, count, nullptr, (const uint8_t *)from);
}

static int ata_flush(block_device *device)
{
    const ata_disk &d = *(const ata_disk *)device;
    if (!issue(d, d.lba48 ? ATA_FLUSH_CACHE_EXT : ATA_FLUSH_CACHE, 0, 0, false))
        return -EIO;
    return finished_well(d, BLOCK_FLUSH_TIMEOUT_TICKS) ? 0 : -EIO;
}

static const block_operations ata_operations = {ata_read, ata_write, ata_flush};

// IDENTIFY answers an ATA disk with its 256 words. A packet device aborts
// it and shows its signature in the LBA registers; an empty position reads
// as no status at all.
static bool identify(ata_disk &d, uint16_t words[ATA_IDENTIFY_WORDS])
{
    port_outb(d.control, ATA_CONTROL_NO_INTERRUPT);
    port_outb(d.command_block + ATA_DRIVE, ATA_DRIVE_LBA | d.drive);
    settle(d);
    uint8_t status = alternate_status(d);
    if (status == ATA_STATUS_NONE || status == ATA_STATUS_FLOATING)
        return false;
    if (!issue(d, ATA_IDENTIFY, 0, 0, false) || alternate_status(d) == ATA_STATUS_NONE)
        return false;
    if (!wait_idle(d, BLOCK_REQUEST_TIMEOUT_TICKS) || port_inb(d.command_block + ATA_LBA_MID) != 0 ||
        port_inb(d.command_block + ATA_LBA_HIGH) != 0 || !wait_data(d))
        return false;
    for (uint32_t i = 0; i < ATA_IDENTIFY_WORDS; i++)
        words[i] = port_inw(d.command_block + ATA_DATA);
    return finished_well(d, BLOCK_REQUEST_TIMEOUT_TICKS);
}

static uint64_t identify_number(const uint16_t *words, uint32_t first_word, uint32_t count)
{
    uint64_t number = 0;
    for (uint32_t i = count; i-- > 0;)
        number = number << 16 | words[first_word + i];
    return number;
}

// Drives that address by cylinder, head and sector alone are not taken.
static bool open_drive(uint16_t command_block, uint16_t control, uint8_t drive)
{
    ata = {};
    ata.command_block = command_block;
    ata.control = control;
    ata.drive = drive;
    uint16_t words[ATA_IDENTIFY_WORDS];
    if (!identify(ata, words) || !(words[ATA_ID_CAPABILITIES] & ATA_ID_CAPABILITY_LBA))
        return false;
    ata.lba48 = words[ATA_ID_COMMAND_SETS] & ATA_ID_COMMAND_SET_LBA48;
    uint64_t sectors = ata.lba48 ? identify_number(words, ATA_ID_LBA48_SECTORS, 4)
                                 : identify_number(words, ATA_ID_LBA28_SECTORS, 2);
    ata.device = {"ide", sectors, &ata_operations};
    return sectors > 0;
}

block_device *ata_open(const pci_function &controller)
{
    struct channel {
        uint16_t command_block, control;
    } channels[2] = {
        {ATA_PRIMARY_COMMAND, ATA_PRIMARY_CONTROL},
        {ATA_SECONDARY_COMMAND, ATA_SECONDARY_CONTROL},
    };
    const uint8_t native[2] = {ATA_PRIMARY_NATIVE, ATA_SECONDARY_NATIVE};
    const uint8_t drives[2] = {0, ATA_DRIVE_SLAVE};
    for (uint8_t i = 0; i < 2; i++) {
        if (controller.prog_if & native[i]) {
            uint16_t control_bar = pci_io_bar(controller.address, (uint8_t)(2 * i + 1));
            channels[i] = {pci_io_bar(controller.address, (uint8_t)(2 * i)),
                           (uint16_t)(control_bar ? control_bar + ATA_NATIVE_CONTROL_OFFSET : 0)};
        }
    }
    pci_enable(controller.address, PCI_COMMAND_IO);
    for (const channel &c : channels) {
        if (c.command_block == 0 || c.control == 0)
            continue;
        for (uint8_t drive : drives)
            if (open_drive(c.command_block, c.control, drive))
                return &ata.device;
    }
    return nullptr;
}
