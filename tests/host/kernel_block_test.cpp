// The block drivers and PCI walk against fake hardware (fake_disks.h): what
// reaches the caller when the device does its part, and when it errs, stalls
// or never answers.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include "ata.h"
#include "block.h"
#include "disk.h"
#include "fake_disks.h"
#include "fake_machine.h"
#include "heap.h"
#include "pci.h"
#include "virtio_blk.h"

namespace {

constexpr uint16_t VIRTIO_IO_BASE = 0xC040;
constexpr uint16_t NATIVE_COMMAND = 0xD000, NATIVE_CONTROL_BAR = 0xD010;
constexpr uint8_t PIIX_COMPATIBILITY = 0x80;
// IDE sits at the lower device number, so a walk in bus order meets it first. That virtio is still
// chosen shows a preference of the search and not the order on the bus.
constexpr pci_address IDE_AT = {0, 3, 0}, VIRTIO_AT = {0, 4, 0};

fake_ide ide_channel(uint16_t command_block, uint16_t control)
{
    fake_ide channel;
    channel.command_block = command_block;
    channel.control = control;
    return channel;
}

fake_virtio_blk virtio_device()
{
    fake_virtio_blk device;
    device.io_base = VIRTIO_IO_BASE;
    device.capacity = 2048;
    device.device_features = VIRTIO_BLK_F_FLUSH;
    return device;
}

// The virtio driver takes its memory from the heap, which the fake machine
// maps for its devices: SQLite gets the fake heap before anything else here
// allocates through it.
class Block : public ::testing::Test {
protected:
    // googletest runs this once for Block and once more for DiskRoutine, which derives from it.
    // The static makes heap_init run a single time in the process, and the later suite reuses its
    // result.
    static void SetUpTestSuite()
    {
        static bool heap_ready = heap_init(heap_start, (uintptr_t)heap_start + FAKE_HEAP_SIZE);
        ASSERT_TRUE(heap_ready);
    }

    // The fakes are members, so each test starts with fresh ones. fake_board_install takes their
    // addresses, and a test that changes ide or virtio later changes the installed device in
    // place.
    fake_pci pci;
    fake_ide ide = ide_channel(ATA_PRIMARY_COMMAND, ATA_PRIMARY_CONTROL);
    fake_virtio_blk virtio = virtio_device();

    // The four places are the PCI bus, the first IDE channel, the virtio device and the second IDE
    // channel; null leaves a place empty.
    void SetUp() override { fake_board_install({&pci, &ide, &virtio, nullptr}); }

    void add_ide_controller(uint8_t prog_if = PIIX_COMPATIBILITY)
    {
        pci.add(IDE_AT, 0x8086, 0x7010, PCI_CLASS_MASS_STORAGE, PCI_SUBCLASS_IDE, prog_if);
    }

    void add_virtio()
    {
        // config is an array of 32-bit words and the PCI constants are byte offsets, hence the
        // division by 4. PCI_BAR_IO marks the address as an I/O port; a memory BAR would give the
        // driver no port.
        fake_pci_function &f = pci.add(VIRTIO_AT, VIRTIO_VENDOR, VIRTIO_BLK_LEGACY_DEVICE, 1, 0);
        f.config[PCI_BAR0 / 4] = VIRTIO_IO_BASE | PCI_BAR_IO;
    }

    fake_drive &disk_drive(unsigned position, uint64_t sectors, bool lba48 = false)
    {
        fake_drive &d = ide.drives[position];
        d.kind = fake_drive_kind::disk;
        d.sector_count = sectors;
        d.lba48 = lba48;
        return d;
    }
};

// The pattern depends on the sector number passed in, so data taken from one range and written to
// another, such as pattern 7000 at sector 3000, differs from what fill left there.
std::vector<uint8_t> pattern_bytes(uint64_t first, uint32_t count)
{
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < count; i++) {
        std::array<uint8_t, 512> s = pattern_sector(first + i);
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
    return bytes;
}

void fill(fake_sectors &sectors, uint64_t first, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        sectors.written[first + i] = pattern_sector(first + i);
}

// --- PCI ---------------------------------------------------------------------

struct visited {
    std::vector<std::string> functions;
};

// Called back by pci_enumerate with the context pointer handed to it, here a visited. Function 2
// of device 1 on bus 0 from vendor 0x8086 is noted as "0:1.2 8086".
void note(const pci_function &f, void *context)
{
    char name[32];
    snprintf(name, sizeof name, "%u:%u.%u %04x", f.address.bus, f.address.device, f.address.function,
             f.vendor_id);
    ((visited *)context)->functions.push_back(name);
}

TEST_F(Block, PciWalkFindsFunctionsBehindBridgesOnce)
{
    pci.add({0, 0, 0}, 0x8086, 0x1237, PCI_CLASS_BRIDGE, 0);
    // A multi-function device with a gap at function 1.
    pci.add({0, 1, 0}, 0x8086, 0x7000, PCI_CLASS_BRIDGE, 1, 0, PCI_HEADER_MULTIFUNCTION);
    // Found only if the walk goes on past the missing function 1, which the multi-function flag on
    // function 0 asks of it.
    pci.add({0, 1, 2}, 0x8086, 0x7020, 0x0C, 3);
    // Function 3 of a single-function device is not looked for.
    pci.add({0, 2, 0}, 0x1234, 0x1111, 3, 0);
    pci.add({0, 2, 3}, 0x1234, 0x2222, 3, 0);
    // A bridge to bus 1, and on bus 1 one that leads back to bus 0.
    pci.add({0, 5, 0}, 0x1B36, 0x0001, PCI_CLASS_BRIDGE, PCI_SUBCLASS_PCI_BRIDGE, 0, PCI_HEADER_BRIDGE)
        .config[PCI_BRIDGE_BUSES / 4] = 0x010100;
    // The second byte of the bus register names the bus behind the bridge: 0x010100 leads to bus 1
    // and 0x000001 back to bus 0. A walk that did not keep track of the buses it had been on would
    // go round between them without end.
    pci.add({1, 0, 0}, 0x1B36, 0x0001, PCI_CLASS_BRIDGE, PCI_SUBCLASS_PCI_BRIDGE, 0, PCI_HEADER_BRIDGE)
        .config[PCI_BRIDGE_BUSES / 4] = 0x000001;
    pci.add({1, 3, 0}, VIRTIO_VENDOR, VIRTIO_BLK_LEGACY_DEVICE, 1, 0);
    // Vendor 0 is nobody.
    pci.add({0, 7, 0}, 0x0000, 0x0000, 1, 1);
    visited seen;
    pci_enumerate(note, &seen);
    EXPECT_EQ(seen.functions, (std::vector<std::string>{"0:0.0 8086", "0:1.0 8086", "0:1.2 8086", "0:2.0 1234",
                                                        "0:5.0 1b36", "1:0.0 1b36", "1:3.0 1af4"}));
}

TEST_F(Block, PciBarsAndTheCommandRegister)
{
    fake_pci_function &f = pci.add({0, 3, 0}, 0x1234, 0x5678, 1, 0);
    f.config[PCI_BAR0 / 4] = 0xC001;
    f.config[PCI_BAR0 / 4 + 1] = 0xFEB00000;      // memory
    f.config[PCI_COMMAND / 4] = 0xFFFF0002;       // status bits set, memory decoding on
    EXPECT_EQ(pci_io_bar(f.address, 0), 0xC000);
    EXPECT_EQ(pci_io_bar(f.address, 1), 0);
    // The new bits are added to those already on: 0x2 for memory decoding, 0x1 for I/O and 0x4 for
    // bus mastering make 0x0007. Status bits are cleared by writing ones, so carrying 0xFFFF over
    // from the read would wipe them.
    pci_enable(f.address, PCI_COMMAND_IO | PCI_COMMAND_BUS_MASTER);
    // The status half is written as zeros, which clears none of its bits.
    EXPECT_EQ(f.config[PCI_COMMAND / 4], 0x0007u);
}

// --- finding the disk --------------------------------------------------------

TEST_F(Block, TheDiskFoundIsVirtioFirstThenIde)
{
    EXPECT_EQ(block_find_disk(), nullptr);
    add_ide_controller();
    disk_drive(0, 4096);
    block_device *found = block_find_disk();
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->bus, "ide");
    add_virtio();
    found = block_find_disk();
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->bus, "virtio");
    EXPECT_EQ(found->sector_count, 2048u);
    // A virtio device that cannot come up leaves the IDE disk.
    virtio.queue_size = 0;
    found = block_find_disk();
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->bus, "ide");
}

// --- the interface's checks --------------------------------------------------

TEST_F(Block, RequestsOffTheDiskNeverReachTheDriver)
{
    add_virtio();
    virtio.capacity = 100;
    block_device *d = block_find_disk();
    ASSERT_NE(d, nullptr);
    uint8_t buffer[512];
    // The counter runs on through the whole process, so the test compares differences.
    uint64_t sectors_written = block_sectors_written;
    // The disk has sectors 0 to 99. UINT64_MAX + 2 wraps round to 1, so a check that simply added
    // first and count would let it through. An empty request is fine at the end, sector 100, but
    // not beyond it at 101.
    struct {
        uint64_t first;
        uint32_t count;
        int result;
    } cases[] = {
        {100, 1, -EINVAL}, {99, 2, -EINVAL}, {UINT64_MAX, 2, -EINVAL}, {101, 0, -EINVAL},
        {100, 0, 0},       {0, 0, 0},        {99, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
        EXPECT_EQ(block_read(d, c.first, c.count, buffer), c.result);
        EXPECT_EQ(block_write(d, c.first, c.count, buffer), c.result);
    }
    // Only the two whole one-sector requests went to the device, and only
    // its sector counts as written.
    EXPECT_EQ(virtio.request_types, (std::vector<uint32_t>{VIRTIO_BLK_T_IN, VIRTIO_BLK_T_OUT}));
    EXPECT_EQ(block_sectors_written - sectors_written, 1u);
}

// --- ATA ---------------------------------------------------------------------

TEST_F(Block, AtaFindsTheFirstDiskAndItsSize)
{
    // A packet drive is passed over and the search goes on to the second channel. A size of 2^28 +
    // 5 is past what 28-bit addressing reaches, so it must come from the 48-bit count. A disk
    // without LBA is not taken at all.
    struct {
        const char *name;
        fake_drive_kind primary[2], secondary[2];
        // The rows give lba48 before lba; the drives below are initialised the other way round.
        bool lba48, lba;
        uint64_t sectors;
        unsigned found_at;      // 0-3, or 4 for no disk
    } cases[] = {
        {"primary master", {fake_drive_kind::disk}, {}, false, true, 2048, 0},
        {"slave alone", {fake_drive_kind::none, fake_drive_kind::disk}, {}, false, true, 2048, 1},
        {"CD drive, then a disk", {fake_drive_kind::packet}, {fake_drive_kind::disk}, false, true, 2048, 2},
        {"LBA48 size", {fake_drive_kind::disk}, {}, true, true, (1ull << 28) + 5, 0},
        {"CHS only", {fake_drive_kind::disk}, {}, false, false, 2048, 4},
        {"only a CD drive", {fake_drive_kind::none}, {fake_drive_kind::packet}, false, true, 0, 4},
        {"nothing", {}, {}, false, true, 0, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_ide secondary = ide_channel(ATA_SECONDARY_COMMAND, ATA_SECONDARY_CONTROL);
        ide = ide_channel(ATA_PRIMARY_COMMAND, ATA_PRIMARY_CONTROL);
        for (unsigned i = 0; i < 2; i++) {
            ide.drives[i] = {c.primary[i], c.sectors, c.lba, c.lba48, {}};
            secondary.drives[i] = {c.secondary[i], c.sectors, c.lba, c.lba48, {}};
        }
        fake_board_install({&pci, &ide, nullptr, &secondary});
        // The bus is shared by all rows, so the controller of the row before is removed first.
        pci.functions.clear();
        add_ide_controller();
        block_device *d = block_find_disk();
        if (c.found_at == 4) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->sector_count, c.sectors);
        fake_ide &channel = c.found_at >= 2 ? secondary : ide;
        EXPECT_EQ(channel.device_control & ATA_CONTROL_NO_INTERRUPT, ATA_CONTROL_NO_INTERRUPT);
        EXPECT_EQ(channel.protocol_errors, 0u);
    }
}

TEST_F(Block, AtaReadsAndWritesAcrossCommands)
{
    add_ide_controller();
    fake_drive &drive = disk_drive(1, 4096);
    fill(drive.sectors, 0, 4096);
    ide.busy_polls = 3;
    block_device *d = block_find_disk();
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> read(600 * 512);
    // A 28-bit command carries at most 256 sectors, so 600 need at least three commands and the
    // buffer has to move on between them.
    ASSERT_EQ(block_read(d, 100, 600, read.data()), 0);
    EXPECT_EQ(read, pattern_bytes(100, 600));
    std::vector<uint8_t> data = pattern_bytes(7000, 300);
    ASSERT_EQ(block_write(d, 3000, 300, data.data()), 0);
    for (uint32_t i = 0; i < 300; i++)
        ASSERT_EQ(drive.sectors.read(3000 + i), pattern_sector(7000 + i)) << i;
    EXPECT_EQ(drive.sectors.read(2999), pattern_sector(2999));
    EXPECT_EQ(drive.sectors.read(3300), pattern_sector(3300));
    ASSERT_EQ(block_flush(d), 0);
    EXPECT_EQ(ide.flushes, 1u);
    // 600 sectors are three commands, 300 two; all 28-bit.
    EXPECT_EQ(ide.commands, (std::vector<uint8_t>{ATA_IDENTIFY, ATA_READ_SECTORS, ATA_READ_SECTORS, ATA_READ_SECTORS,
                                                  ATA_WRITE_SECTORS, ATA_WRITE_SECTORS, ATA_FLUSH_CACHE}));
    EXPECT_EQ(ide.protocol_errors, 0u);
}

TEST_F(Block, AtaTakesLba48WherePastLba28)
{
    add_ide_controller();
    uint64_t size = ATA_LBA28_LIMIT + 1000;
    fake_drive &drive = disk_drive(0, size, true);
    block_device *d = block_find_disk();
    ASSERT_NE(d, nullptr);
    // The four sectors run from two below the limit to one above it. The whole range goes out as
    // one extended command; it is not cut at the limit.
    std::vector<uint8_t> data = pattern_bytes(ATA_LBA28_LIMIT - 2, 4);
    ASSERT_EQ(block_write(d, ATA_LBA28_LIMIT - 2, 4, data.data()), 0);
    ASSERT_EQ(block_write(d, 5, 1, data.data()), 0);
    std::vector<uint8_t> read(4 * 512);
    ASSERT_EQ(block_read(d, ATA_LBA28_LIMIT - 2, 4, read.data()), 0);
    EXPECT_EQ(read, data);
    // Looks in the fake's storage, because a write and a read that both cut the address short in
    // the same way would agree with each other.
    EXPECT_EQ(drive.sectors.read(ATA_LBA28_LIMIT + 1), pattern_sector(ATA_LBA28_LIMIT + 1));
    ASSERT_EQ(block_flush(d), 0);
    EXPECT_EQ(ide.commands, (std::vector<uint8_t>{ATA_IDENTIFY, ATA_WRITE_SECTORS_EXT, ATA_WRITE_SECTORS,
                                                  ATA_READ_SECTORS_EXT, ATA_FLUSH_CACHE_EXT}));
    EXPECT_EQ(ide.protocol_errors, 0u);
}

TEST_F(Block, AtaFaultsAndStallsGiveEio)
{
    struct {
        const char *name;
        fake_ide_fault fault;
        uint64_t timeout;       // how long the driver must have waited, in ticks
    } cases[] = {
        {"error bit at the command", fake_ide_fault::error_at_command, 0},
        {"device fault after a sector", fake_ide_fault::fault_mid_transfer, 0},
        {"never ready", fake_ide_fault::never_ready, BLOCK_REQUEST_TIMEOUT_TICKS},
        {"no data ever requested", fake_ide_fault::no_data, BLOCK_REQUEST_TIMEOUT_TICKS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ide = ide_channel(ATA_PRIMARY_COMMAND, ATA_PRIMARY_CONTROL);
        fake_board_install({&pci, &ide, nullptr, nullptr});
        add_ide_controller();
        disk_drive(0, 4096);
        block_device *d = block_find_disk();
        ASSERT_NE(d, nullptr);
        // Set only now, since the disk has to be identified without trouble before its transfers
        // can fail.
        ide.fault = c.fault;
        std::vector<uint8_t> buffer(4 * 512);
        for (int write = 0; write < 2; write++) {
            uint64_t start = tick_count;
            int result = write ? block_write(d, 0, 4, buffer.data()) : block_read(d, 0, 4, buffer.data());
            EXPECT_EQ(result, -EIO) << (write ? "write" : "read");
            // The lower bound shows that the driver gave the device its full time before giving
            // up, and the upper one that it did give up; tick_count is the fake machine's time.
            EXPECT_GE(tick_count - start, c.timeout);
            EXPECT_LE(tick_count - start, c.timeout + 2 * BLOCK_REQUEST_TIMEOUT_TICKS);
        }
        uint64_t start = tick_count;
        // A flush moves no data, so the two faults that strike during a transfer leave it alone;
        // an error at the command or a drive that is never ready fails it too.
        EXPECT_EQ(block_flush(d), c.fault == fake_ide_fault::fault_mid_transfer ||
                                          c.fault == fake_ide_fault::no_data ? 0 : -EIO);
        EXPECT_LE(tick_count - start, BLOCK_REQUEST_TIMEOUT_TICKS + BLOCK_FLUSH_TIMEOUT_TICKS);
    }
}

TEST_F(Block, AtaNativeChannelsUseTheirBars)
{
    // The fake answers at the native ports alone, so the disk is found only if the driver takes
    // both addresses from the BARs and adds the offset to the control one.
    fake_ide native = ide_channel(NATIVE_COMMAND, NATIVE_CONTROL_BAR + ATA_NATIVE_CONTROL_OFFSET);
    native.drives[0] = {fake_drive_kind::disk, 512, true, false, {}};
    fake_board_install({&pci, &native, nullptr, nullptr});
    fake_pci_function &f =
        pci.add(IDE_AT, 0x8086, 0x7010, PCI_CLASS_MASS_STORAGE, PCI_SUBCLASS_IDE, ATA_PRIMARY_NATIVE);
    f.config[PCI_BAR0 / 4] = NATIVE_COMMAND | PCI_BAR_IO;
    f.config[PCI_BAR0 / 4 + 1] = NATIVE_CONTROL_BAR | PCI_BAR_IO;
    block_device *d = block_find_disk();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->sector_count, 512u);
    EXPECT_EQ(f.config[PCI_COMMAND / 4] & PCI_COMMAND_IO, PCI_COMMAND_IO);
}

// --- virtio-blk --------------------------------------------------------------

TEST_F(Block, VirtioComesUpAsLegacyAsks)
{
    add_virtio();
    // Offers two feature bits besides flush. The driver must accept flush alone, since accepting a
    // feature binds it to that feature's rules.
    virtio.device_features = VIRTIO_BLK_F_FLUSH | 1u << 5 | 1u << 28;
    block_device *d = block_find_disk();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->sector_count, 2048u);
    EXPECT_EQ(virtio.driver_features, VIRTIO_BLK_F_FLUSH);
    // The steps of a legacy start: 0 resets, 1 acknowledges the device, 3 adds that there is a
    // driver, and 7 adds that the driver is ready.
    EXPECT_EQ(virtio.statuses, (std::vector<uint8_t>{0, 1, 3, 7}));
    EXPECT_NE(virtio.queue_pfn, 0u);
    EXPECT_EQ(pci.functions[0].config[PCI_COMMAND / 4] & 0x5, 0x5u);
    EXPECT_EQ(virtio.protocol_errors, 0u);
}

TEST_F(Block, VirtioReadsWritesAndFlushes)
{
    add_virtio();
    fill(virtio.sectors, 0, 2048);
    virtio.answer_after_polls = 10;
    block_device *d = block_find_disk();
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> read(300 * 512);
    ASSERT_EQ(block_read(d, 1000, 300, read.data()), 0);
    EXPECT_EQ(read, pattern_bytes(1000, 300));
    std::vector<uint8_t> data = pattern_bytes(5000, 200);
    uint64_t sectors_written = block_sectors_written, flushes = block_flushes;
    ASSERT_EQ(block_write(d, 10, 200, data.data()), 0);
    for (uint32_t i = 0; i < 200; i++)
        ASSERT_EQ(virtio.sectors.read(10 + i), pattern_sector(5000 + i)) << i;
    EXPECT_EQ(virtio.sectors.read(210), pattern_sector(210));
    ASSERT_EQ(block_flush(d), 0);
    // make bench's counts: sectors, not requests.
    EXPECT_EQ(block_sectors_written - sectors_written, 200u);
    EXPECT_EQ(block_flushes - flushes, 1u);
    // 300 sectors are three requests, 200 two.
    EXPECT_EQ(virtio.request_types,
              (std::vector<uint32_t>{VIRTIO_BLK_T_IN, VIRTIO_BLK_T_IN, VIRTIO_BLK_T_IN, VIRTIO_BLK_T_OUT,
                                     VIRTIO_BLK_T_OUT, VIRTIO_BLK_T_FLUSH}));
    EXPECT_EQ(virtio.protocol_errors, 0u);
    // Many more requests than the queue has slots go round its rings.
    for (int i = 0; i < 3 * virtio.queue_size; i++)
        ASSERT_EQ(block_read(d, 1000 + (uint64_t)i, 1, read.data()), 0);
    // The last round reads sector 1000 + 3 * queue_size - 1 into the start of the buffer; an
    // answer taken from a stale ring entry would leave an earlier sector there.
    EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.begin() + 512), pattern_bytes(1000 + 3 * virtio.queue_size - 1, 1));
}

TEST_F(Block, VirtioWithoutFlushKeepsNoCache)
{
    add_virtio();
    virtio.device_features = 0;
    block_device *d = block_find_disk();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(block_flush(d), 0);
    EXPECT_TRUE(virtio.request_types.empty());
}

TEST_F(Block, VirtioErrorsAndSilenceGiveEio)
{
    struct {
        const char *name;
        fake_virtio_fault fault;
        uint64_t timeout;
        bool breaks;            // later requests fail too
    } cases[] = {
        {"error status", fake_virtio_fault::io_error, 0, false},
        {"never answers", fake_virtio_fault::never_answer, BLOCK_REQUEST_TIMEOUT_TICKS, true},
        {"answers another request", fake_virtio_fault::wrong_id, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        virtio = virtio_device();
        fake_board_install({&pci, nullptr, &virtio, nullptr});
        add_virtio();
        block_device *d = block_find_disk();
        ASSERT_NE(d, nullptr);
        virtio.fault = c.fault;
        uint8_t buffer[512] = {};
        uint64_t start = tick_count;
        EXPECT_EQ(block_write(d, 0, 1, buffer), -EIO);
        EXPECT_GE(tick_count - start, c.timeout);
        EXPECT_LE(tick_count - start, c.timeout + 1);
        // With the fault lifted, a later failure can only come from the driver, which has given
        // the device up. An error status is an orderly answer, so after it the next requests work.
        virtio.fault = fake_virtio_fault::none;
        EXPECT_EQ(block_read(d, 0, 1, buffer), c.breaks ? -EIO : 0);
        EXPECT_EQ(block_flush(d), c.breaks ? -EIO : 0);
        // A device left holding a request is reset.
        EXPECT_EQ(virtio.status == 0, c.breaks);
    }
}

TEST_F(Block, VirtioRefusesWhatItCannotUse)
{
    // A request with data takes three descriptors, for header, data and status, so a queue of two
    // cannot hold one. The last row puts the heap at the limit, so that the whole queue lies out
    // of the device's reach.
    struct {
        const char *name;
        uint16_t queue_size;
        uint64_t dma_heap_base;
    } cases[] = {
        {"no queue", 0, FAKE_DMA_HEAP_BASE},
        {"too small a queue", 2, FAKE_DMA_HEAP_BASE},
        {"memory above 4 GiB", 8, VIRTIO_DMA_LIMIT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        virtio = virtio_device();
        virtio.queue_size = c.queue_size;
        fake_board_install({&pci, nullptr, &virtio, nullptr});
        fake_machine.dma_heap_base = c.dma_heap_base;
        add_virtio();
        EXPECT_EQ(block_find_disk(), nullptr);
        EXPECT_EQ(virtio.statuses.back(), VIRTIO_STATUS_FAILED);
        EXPECT_EQ(virtio.request_types.size(), 0u);
    }
}

// --- the main chunk's door ----------------------------------------------------

class DiskRoutine : public Block {
protected:
    lua_State *L = nullptr;

    void SetUp() override
    {
        Block::SetUp();
        L = luaL_newstate();
        luaL_openlibs(L);
        lua_pushcfunction(L, disk_routine);
        lua_setglobal(L, "disk");
    }

    void TearDown() override
    {
        lua_close(L);
        // system_disk lives on after the test, but the fakes behind it do not.
        system_disk = nullptr;
    }

    // Runs the expression and joins its results with '|', each through tostring. table.pack's n
    // counts nils as well, so a failure shows in full, for example "nil|Invalid argument|22". An
    // error raised by the code comes back with "error: " in front.
    std::string eval(const std::string &expression)
    {
        std::string code = "return (function(...) local t = table.pack(...) for i = 1, t.n do t[i] = "
                           "tostring(t[i]) end return table.concat(t, '|') end)(" +
                           expression + ")";
        if (luaL_dostring(L, code.c_str()) != LUA_OK)
            return std::string("error: ") + lua_tostring(L, -1);
        // Copied before the pop, after which Lua may free the text.
        std::string result = lua_tostring(L, -1);
        lua_pop(L, 1);
        return result;
    }
};

TEST_F(DiskRoutine, NilWithoutADisk)
{
    system_disk = nullptr;
    EXPECT_EQ(eval("disk()"), "nil");
}

TEST_F(DiskRoutine, SectorsAndFailuresAsIoGivesThem)
{
    add_virtio();
    fill(virtio.sectors, 0, 2048);
    system_disk = block_find_disk();
    ASSERT_NE(system_disk, nullptr);
    ASSERT_EQ(luaL_dostring(L, "d = disk()"), LUA_OK);
    // The rows run in order on the same disk: the write of 1024 bytes at sector 9 covers 9 and 10,
    // and the row after it reads 10 back. A range off the disk, a fraction, a negative count and
    // data that is not whole sectors each give nil, a message and the error number. Empty
    // transfers succeed.
    struct {
        const char *expression, *expected;
    } cases[] = {
        {"d.bus, d.sectors, d.sector_size", "virtio|2048|512"},
        {"#d.read(3, 2), d.read(3, 2) == d.read(3, 1) .. d.read(4, 1)", "1024|true"},
        {"d.read(2, 1):byte(1, 3)", "14|15|16"},
        {"d.write(9, ('x'):rep(1024))", "true"},
        {"d.read(10, 1) == ('x'):rep(512)", "true"},
        {"d.flush()", "true"},
        {"d.read(2048, 1)", "nil|Invalid argument|22"},
        {"d.read(1.5, 1)", "nil|Invalid argument|22"},
        {"d.read(0, -1)", "nil|Invalid argument|22"},
        {"d.write(0, 'short')", "nil|Invalid argument|22"},
        {"#d.read(0, 0), d.write(5, '')", "0|true"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
    virtio.fault = fake_virtio_fault::io_error;
    EXPECT_EQ(eval("d.read(0, 1)"), "nil|Input/output error|5");
    EXPECT_EQ(eval("d.write(0, ('y'):rep(512))"), "nil|Input/output error|5");
    EXPECT_EQ(eval("d.flush()"), "nil|Input/output error|5");
}

}  // namespace
