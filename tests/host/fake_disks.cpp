// The fake disk hardware of fake_disks.h, wired to the fake machine's port
// hooks.
#include "fake_disks.h"

#include <string.h>

#include "ata.h"
#include "fake_machine.h"
#include "virtio_blk.h"

namespace {

// Plays PCI configuration space, up to two IDE channels and a legacy virtio block device at the
// level of single port accesses. fake_board_install hooks the board_* functions into the fake
// machine, and they pass each access to the device that owns the port. The board holds only
// pointers, so the devices belong to the caller and must outlive the accesses. IDE code works on
// the channel that ide_port found last, so ide_port must succeed before any other ide function
// runs. A driver's misuse raises a protocol_errors count instead of stopping the test.
fake_board board;

constexpr uint32_t PCI_ENABLE_BIT = 0x80000000;
constexpr uint32_t PCI_NOTHING = 0xFFFFFFFF;
constexpr uint8_t ATA_ERROR_ABORTED = 0x04;
constexpr uint8_t ATA_ERROR_NO_SECTOR = 0x10;
// What a packet device leaves in the LBA registers when it refuses IDENTIFY.
constexpr uint8_t PACKET_SIGNATURE_MID = 0x14, PACKET_SIGNATURE_HIGH = 0xEB;
constexpr uint16_t VIRTIO_REGISTERS = 0x20;

// --- PCI ---------------------------------------------------------------------

fake_pci_function *pci_function_at(uint32_t address)
{
    if (!(address & PCI_ENABLE_BIT))
        return nullptr;
    // Address 0x80001904 selects bus 0, device 3, function 1. The cast to eight bits drops the
    // enable bit from the bus number.
    pci_address at = {(uint8_t)(address >> 16), (uint8_t)(address >> 11 & 0x1F), (uint8_t)(address >> 8 & 7)};
    for (fake_pci_function &f : board.pci->functions)
        if (f.address.bus == at.bus && f.address.device == at.device && f.address.function == at.function)
            return &f;
    return nullptr;
}

uint32_t pci_read()
{
    board.pci->reads++;
    fake_pci_function *f = pci_function_at(board.pci->address_register);
    // The mask drops the two lowest bits, so offset 0x3D reads dword 15, and the index can't pass
    // 63. A missing function reads as all ones, which is how a bus scan sees an empty slot.
    return f ? f->config[(board.pci->address_register & 0xFC) / 4] : PCI_NOTHING;
}

void pci_write(uint32_t value)
{
    fake_pci_function *f = pci_function_at(board.pci->address_register);
    // Writes to a missing function vanish. For a present one the dword is stored whole, with no
    // read-only bits.
    if (f != nullptr)
        f->config[(board.pci->address_register & 0xFC) / 4] = value;
}

// --- IDE ---------------------------------------------------------------------

// The channel that the port being served belongs to.
fake_ide *active_ide;

fake_ide &ide() { return *active_ide; }

// Looked up afresh on each call, so a write to the drive register changes the drive at once, while
// status, buffer and the other registers belong to the channel.
fake_drive &selected() { return ide().drives[(ide().drive_register & ATA_DRIVE_SLAVE) ? 1 : 0]; }

bool ide_port(uint16_t port)
{
    // Either channel may be null. On a miss active_ide keeps its old value, so ide() may be used
    // only after a true result.
    for (fake_ide *c : {board.ide, board.secondary_ide}) {
        if (c != nullptr && ((port >= c->command_block && port <= c->command_block + ATA_COMMAND) ||
                             port == c->control)) {
            active_ide = c;
            return true;
        }
    }
    return false;
}

// Each status read uses up one busy poll, through the control port as well: with busy_left at 2,
// two reads show busy and the third shows the real status. Nothing else counts busy_left down, so
// a driver that doesn't poll stays locked out of the data port.
uint8_t ide_status()
{
    fake_ide &c = ide();
    if (selected().kind == fake_drive_kind::none)
        return ATA_STATUS_NONE;
    if (c.busy_left > 0) {
        if (c.fault != fake_ide_fault::never_ready)
            c.busy_left--;
        return ATA_STATUS_BUSY;
    }
    return c.status;
}

void identify_words(const fake_drive &d, std::array<uint16_t, 256> &words)
{
    words = {};
    words[ATA_ID_CAPABILITIES] = d.lba ? ATA_ID_CAPABILITY_LBA : 0;
    words[ATA_ID_COMMAND_SETS] = d.lba48 ? ATA_ID_COMMAND_SET_LBA48 : 0;
    // A disk too large for LBA28 reports the highest count that fits; its true size shows only in
    // the LBA48 words.
    uint64_t lba28 = d.sector_count < ATA_LBA28_LIMIT ? d.sector_count : ATA_LBA28_LIMIT - 1;
    words[ATA_ID_LBA28_SECTORS] = (uint16_t)lba28;
    // Low word first: 0x12345 sectors become 0x2345 and then 0x0001.
    words[ATA_ID_LBA28_SECTORS + 1] = (uint16_t)(lba28 >> 16);
    for (int i = 0; i < 4; i++)
        words[ATA_ID_LBA48_SECTORS + i] = d.lba48 ? (uint16_t)(d.sector_count >> 16 * i) : 0;
}

void load_sector()
{
    std::array<uint8_t, 512> bytes = selected().sectors.read(ide().next_sector);
    // The data port carries the lower byte first: bytes 0x34, 0x12 become the word 0x1234.
    for (unsigned i = 0; i < 256; i++)
        ide().buffer[i] = (uint16_t)(bytes[2 * i] | bytes[2 * i + 1] << 8);
}

void refuse(uint8_t error)
{
    // Without the data request bit, any data access after a refusal counts as a protocol error.
    // busy_left stays as it is, so the driver sees the error only after its busy polls.
    ide().status = ATA_STATUS_READY | ATA_STATUS_ERROR;
    ide().error = error;
}

void ide_transfer_start(bool lba48)
{
    fake_ide &c = ide();
    fake_drive &d = selected();
    uint64_t first;
    uint32_t count;
    if (lba48) {
        // Each register's latest byte belongs to the low 24 bits and the one before it to the high
        // 24. Writing 1 and then 2 to the low register, with the others zero, gives sector
        // 0x01000002.
        first = 0;
        for (int i = 0; i < 3; i++)
            first |= (uint64_t)c.lba[i][1] << 8 * i | (uint64_t)c.lba[i][0] << (24 + 8 * i);
        // The earlier byte is the high one, so writing 1 and then 0 asks for 256 sectors. Zero
        // stands for 65536, and for 256 in the LBA28 form.
        count = (uint32_t)(c.sector_count[0] << 8 | c.sector_count[1]);
        count = count ? count : 65536;
    } else {
        // The top four of the 28 bits come from the drive register: 0xE1 there with 2, 3, 4 in
        // high, mid and low gives sector 0x1020304.
        first = c.lba[0][1] | c.lba[1][1] << 8 | c.lba[2][1] << 16 | (uint64_t)(c.drive_register & 0x0F) << 24;
        count = c.sector_count[1] ? c.sector_count[1] : 256;
    }
    // Bit 6 chooses LBA addressing. A command without it is counted as an error but still carried
    // out as LBA.
    if (!(c.drive_register & 0x40))
        c.protocol_errors++;
    // The whole range is checked before any data moves. On a disk of 100 sectors, two from 98 pass
    // and two from 99 are refused.
    if ((lba48 && !d.lba48) || first + count > d.sector_count)
        return refuse(lba48 && !d.lba48 ? ATA_ERROR_ABORTED : ATA_ERROR_NO_SECTOR);
    if (c.fault == fake_ide_fault::error_at_command)
        return refuse(ATA_ERROR_ABORTED);
    c.next_sector = first;
    c.sectors_left = count;
    c.word = 0;
    c.status = c.fault == fake_ide_fault::no_data ? ATA_STATUS_READY : ATA_STATUS_READY | ATA_STATUS_DATA_REQUEST;
    // A read has its first sector buffered before the driver reaches the data port; a write starts
    // with the buffer to be filled.
    if (c.command == ATA_READ_SECTORS || c.command == ATA_READ_SECTORS_EXT)
        load_sector();
}

void ide_command(uint8_t command)
{
    fake_ide &c = ide();
    fake_drive &d = selected();
    // An absent drive ignores the command, which isn't even recorded.
    if (d.kind == fake_drive_kind::none)
        return;
    // A command sent while the last one is busy or still wants data is counted as an error, then
    // replaces it.
    if (c.busy_left > 0 || (c.status & ATA_STATUS_DATA_REQUEST))
        c.protocol_errors++;
    c.commands.push_back(command);
    c.command = command;
    // never_ready needs just one busy poll, because ide_status doesn't count down under that
    // fault. This is set before the switch so that refusals too come after the busy polls.
    c.busy_left = c.fault == fake_ide_fault::never_ready ? 1 : c.busy_polls;
    c.error = 0;
    switch (command) {
    case ATA_IDENTIFY:
        if (d.kind == fake_drive_kind::packet) {
            refuse(ATA_ERROR_ABORTED);
            c.lba[1][1] = PACKET_SIGNATURE_MID;
            c.lba[2][1] = PACKET_SIGNATURE_HIGH;
            return;
        }
        // Of the faults, only never_ready touches IDENTIFY, so a drive set to fail its transfers
        // can still be detected.
        identify_words(d, c.buffer);
        c.word = 0;
        // The words count as one sector, so ide_sector_done ends the command after the 256th.
        c.sectors_left = 1;
        c.status = ATA_STATUS_READY | ATA_STATUS_DATA_REQUEST;
        return;
    case ATA_READ_SECTORS:
    case ATA_WRITE_SECTORS:
        return ide_transfer_start(false);
    case ATA_READ_SECTORS_EXT:
    case ATA_WRITE_SECTORS_EXT:
        return ide_transfer_start(true);
    case ATA_FLUSH_CACHE_EXT:
        if (!d.lba48)
            return refuse(ATA_ERROR_ABORTED);
        [[fallthrough]];
    case ATA_FLUSH_CACHE:
        if (c.fault == fake_ide_fault::error_at_command)
            return refuse(ATA_ERROR_ABORTED);
        // Only flushes that succeed are counted.
        c.flushes++;
        c.status = ATA_STATUS_READY;
        return;
    default:
        refuse(ATA_ERROR_ABORTED);
    }
}

// A sector fully moved: the next one, or the end of the command.
void ide_sector_done()
{
    fake_ide &c = ide();
    c.word = 0;
    c.next_sector++;
    // The last sector ends the command at once, with no more busy polls and no fault, so
    // fault_mid_transfer needs a command of at least two sectors. By then the first one has
    // already moved.
    if (--c.sectors_left == 0) {
        c.status = ATA_STATUS_READY;
        return;
    }
    // Busy again between sectors: the driver must poll before each one, not just after the
    // command.
    c.busy_left = c.busy_polls;
    if (c.fault == fake_ide_fault::fault_mid_transfer) {
        c.status = ATA_STATUS_READY | ATA_STATUS_DEVICE_FAULT | ATA_STATUS_ERROR;
        return;
    }
    // next_sector has already moved on, so this fetches the sector that follows.
    if (c.command == ATA_READ_SECTORS || c.command == ATA_READ_SECTORS_EXT)
        load_sector();
}

uint8_t ide_inb(uint16_t port)
{
    fake_ide &c = ide();
    if (port == c.control)
        return ide_status();
    switch (port - c.command_block) {
    case ATA_STATUS:
        return ide_status();
    case ATA_ERROR:
        return c.error;
    case ATA_SECTOR_COUNT:
        return c.sector_count[1];
    case ATA_LBA_LOW:
    case ATA_LBA_MID:
    case ATA_LBA_HIGH:
        // Reads show only the latest byte written; the older one of the pair stays hidden.
        return c.lba[port - c.command_block - ATA_LBA_LOW][1];
    case ATA_DRIVE:
        return c.drive_register;
    default:
        return 0;
    }
}

void ide_outb(uint16_t port, uint8_t value)
{
    fake_ide &c = ide();
    if (port == c.control) {
        c.device_control = value;
        return;
    }
    switch (port - c.command_block) {
    case ATA_SECTOR_COUNT:
        // The previous byte moves back one place instead of being lost. LBA48 commands use both,
        // LBA28 commands only the newer.
        c.sector_count[0] = c.sector_count[1];
        c.sector_count[1] = value;
        return;
    case ATA_LBA_LOW:
    case ATA_LBA_MID:
    case ATA_LBA_HIGH: {
        uint8_t *reg = c.lba[port - c.command_block - ATA_LBA_LOW];
        reg[0] = reg[1];
        reg[1] = value;
        return;
    }
    case ATA_DRIVE:
        c.drive_register = value;
        return;
    case ATA_COMMAND:
        // The command takes the registers as they stand now, so the driver must have set drive,
        // count and LBA before.
        ide_command(value);
        return;
    default:
        return;
    }
}

uint16_t ide_data_in()
{
    fake_ide &c = ide();
    bool reading = c.command == ATA_IDENTIFY || c.command == ATA_READ_SECTORS || c.command == ATA_READ_SECTORS_EXT;
    // A read out of turn gives 0 and leaves the position alone, so the sector's words aren't
    // shifted.
    if (c.busy_left > 0 || !(c.status & ATA_STATUS_DATA_REQUEST) || !reading) {
        c.protocol_errors++;
        return 0;
    }
    // Taken before ide_sector_done, which may load the next sector over the buffer.
    uint16_t word = c.buffer[c.word++];
    if (c.word == 256)
        ide_sector_done();
    return word;
}

void ide_data_out(uint16_t value)
{
    fake_ide &c = ide();
    bool writing = c.command == ATA_WRITE_SECTORS || c.command == ATA_WRITE_SECTORS_EXT;
    if (c.busy_left > 0 || !(c.status & ATA_STATUS_DATA_REQUEST) || !writing) {
        c.protocol_errors++;
        return;
    }
    c.buffer[c.word++] = value;
    // Nothing reaches the disk until all 256 words are in, so an abandoned sector keeps its old
    // contents.
    if (c.word < 256)
        return;
    std::array<uint8_t, 512> &sector = selected().sectors.written[c.next_sector];
    for (unsigned i = 0; i < 256; i++) {
        sector[2 * i] = (uint8_t)c.buffer[i];
        sector[2 * i + 1] = (uint8_t)(c.buffer[i] >> 8);
    }
    ide_sector_done();
}

// --- virtio-blk --------------------------------------------------------------

fake_virtio_blk &virtio() { return *board.virtio; }

bool virtio_port(uint16_t port)
{
    return board.virtio != nullptr && port >= virtio().io_base && port < virtio().io_base + VIRTIO_REGISTERS;
}

// The queue's layout, from virtio's legacy rules.
struct queue_view {
    virtq_desc *descriptors;
    uint16_t *avail;
    uint16_t *used;
};

bool queue(queue_view &view)
{
    fake_virtio_blk &v = virtio();
    uint32_t n = v.queue_size;
    // For 8 entries: descriptors take 128 bytes and the available ring 22, ending at 150. The used
    // ring starts on the next page, at 4096, and the whole takes 4166 bytes, all of which must lie
    // in the fake heap.
    uint32_t avail_end = 16 * n + 4 + 2 * n + 2;
    uint32_t used_start = (avail_end + 4095) / 4096 * 4096;
    auto *base = (uint8_t *)fake_dma_memory((uint64_t)v.queue_pfn * 4096, used_start + 4 + 8 * n + 2);
    if (v.queue_pfn == 0 || base == nullptr)
        return false;
    view = {(virtq_desc *)base, (uint16_t *)(base + 16 * n), (uint16_t *)(base + used_start)};
    return true;
}

// One request from its head descriptor; returns the status to give it.
uint8_t serve(const queue_view &q, uint16_t head)
{
    fake_virtio_blk &v = virtio();
    std::vector<virtq_desc> chain;
    // The length bound ends a chain whose links run in a circle: with a queue of 8 the walk stops
    // after 9 descriptors.
    for (uint16_t i = head; chain.size() <= v.queue_size; i = q.descriptors[i].next) {
        if (i >= v.queue_size)
            break;
        chain.push_back(q.descriptors[i]);
        if (!(q.descriptors[i].flags & VIRTQ_DESC_F_NEXT))
            break;
    }
    const virtq_desc &first = chain.front(), &last = chain.back();
    auto *header = (virtio_blk_header *)fake_dma_memory(first.address, sizeof(virtio_blk_header));
    auto *status = (uint8_t *)fake_dma_memory(last.address, 1);
    // A request opens with a header the device reads and closes with one status byte it writes. If
    // that shape is broken, no status is written, though virtio_process still returns the chain as
    // used.
    if (chain.size() < 2 || first.length != sizeof(virtio_blk_header) || (first.flags & VIRTQ_DESC_F_WRITE) ||
        !(last.flags & VIRTQ_DESC_F_WRITE) || last.length != 1 || header == nullptr || status == nullptr) {
        v.protocol_errors++;
        return VIRTIO_BLK_S_IOERR;
    }
    v.request_types.push_back(header->type);
    uint8_t answer = VIRTIO_BLK_S_OK;
    uint64_t sector = header->sector;
    // Only the descriptors between header and status carry data; a chain of two has none, as a
    // flush must.
    for (size_t i = 1; i + 1 < chain.size(); i++) {
        const virtq_desc &data = chain[i];
        auto *bytes = (uint8_t *)fake_dma_memory(data.address, data.length);
        bool device_writes = data.flags & VIRTQ_DESC_F_WRITE;
        // 1024 bytes from sector 7 of a disk of 8 don't fit. That gives an I/O error but isn't
        // held against the driver as a protocol error.
        bool fits = data.length % 512 == 0 && sector + data.length / 512 <= v.capacity;
        if (bytes == nullptr || header->type == VIRTIO_BLK_T_FLUSH ||
            device_writes != (header->type == VIRTIO_BLK_T_IN)) {
            v.protocol_errors++;
            answer = VIRTIO_BLK_S_IOERR;
            continue;
        }
        if (!fits) {
            answer = VIRTIO_BLK_S_IOERR;
            continue;
        }
        // sector runs on across descriptors, so several buffers make up one continuous stretch of
        // the disk.
        for (uint32_t offset = 0; offset < data.length; offset += 512, sector++) {
            if (device_writes) {
                std::array<uint8_t, 512> s = v.sectors.read(sector);
                memcpy(bytes + offset, s.data(), 512);
            } else {
                memcpy(v.sectors.written[sector].data(), bytes + offset, 512);
            }
        }
    }
    // Applied after the data has moved, so a write that reports failure has still changed the
    // sectors.
    if (v.fault == fake_virtio_fault::io_error)
        answer = VIRTIO_BLK_S_IOERR;
    *status = answer;
    return answer;
}

void virtio_process()
{
    fake_virtio_blk &v = virtio();
    queue_view q;
    if (!queue(q)) {
        v.protocol_errors++;
        return;
    }
    // Acquire makes the ring entries and descriptors that the driver wrote before raising the
    // index visible here.
    uint16_t avail_index = __atomic_load_n(&q.avail[1], __ATOMIC_ACQUIRE);
    // Both counters run freely and wrap from 65535 to 0, so they are compared for inequality, not
    // order.
    while (v.seen_avail != avail_index) {
        // The first two words are flags and index. With a queue of 8, seen_avail 9 means slot 1,
        // which is word 3.
        uint16_t head = q.avail[2 + v.seen_avail % v.queue_size];
        v.seen_avail++;
        serve(q, head);
        auto *element = (virtq_used_element *)(q.used + 2) + v.used_index % v.queue_size;
        element->id = v.fault == fake_virtio_fault::wrong_id ? head + 1u : head;
        element->length = 1;
        v.used_index++;
        // Published last and with release, so a driver that sees the new index also sees the
        // status, the data and the used element.
        __atomic_store_n(&q.used[1], v.used_index, __ATOMIC_RELEASE);
    }
}

void virtio_notify()
{
    fake_virtio_blk &v = virtio();
    if (!(v.status & VIRTIO_STATUS_DRIVER_OK)) {
        v.protocol_errors++;
        return;
    }
    if (v.fault == fake_virtio_fault::never_answer)
        return;
    // With no delay, the answer is in the used ring before the driver's port write returns.
    if (v.answer_after_polls == 0)
        return virtio_process();
    // A second notify before the answer restarts the countdown; virtio_process then serves all
    // that is waiting.
    v.pending = true;
    v.pending_polls = v.answer_after_polls;
}

void virtio_status(uint8_t value)
{
    fake_virtio_blk &v = virtio();
    v.statuses.push_back(value);
    // Writing zero resets the device. Ring positions go back to 0 to match a freshly built queue,
    // while sectors, statuses and error counts stay.
    if (value == 0) {
        v.status = 0;
        v.queue_pfn = v.driver_features = 0;
        v.seen_avail = v.used_index = 0;
        v.pending = false;
        return;
    }
    // Bits are only ever added, and the driver is ready only with a queue.
    if ((value & v.status) != v.status || ((value & VIRTIO_STATUS_DRIVER_OK) && v.queue_pfn == 0 &&
                                           !(value & VIRTIO_STATUS_FAILED)))
        v.protocol_errors++;
    v.status = value;
}

// --- the ports ---------------------------------------------------------------

uint8_t board_inb(uint16_t port)
{
    if (ide_port(port))
        return ide_inb(port);
    if (virtio_port(port) && port - virtio().io_base == VIRTIO_DEVICE_STATUS)
        return virtio().status;
    // The hook replaces port_inb's own lookup, so ports outside the board must be answered from
    // port_input here.
    return fake_machine.port_input[port];
}

void board_outb(uint16_t port, uint8_t value)
{
    if (ide_port(port))
        ide_outb(port, value);
    else if (virtio_port(port) && port - virtio().io_base == VIRTIO_DEVICE_STATUS)
        virtio_status(value);
}

uint16_t board_inw(uint16_t port)
{
    // The order matters: ide() is valid only once ide_port has matched.
    if (ide_port(port) && port == ide().command_block + ATA_DATA)
        return ide_data_in();
    // Only queue 0 exists; size 0 tells the driver that the selected queue is absent.
    if (virtio_port(port) && port - virtio().io_base == VIRTIO_QUEUE_SIZE)
        return virtio().queue_select == 0 ? virtio().queue_size : 0;
    return 0xFFFF;
}

void board_outw(uint16_t port, uint16_t value)
{
    if (ide_port(port) && port == ide().command_block + ATA_DATA)
        return ide_data_out(value);
    if (!virtio_port(port))
        return;
    if (port - virtio().io_base == VIRTIO_QUEUE_SELECT)
        virtio().queue_select = value;
    else if (port - virtio().io_base == VIRTIO_QUEUE_NOTIFY)
        virtio_notify();
}

uint32_t board_inl(uint16_t port)
{
    if (board.pci != nullptr && port == PCI_CONFIG_DATA)
        return pci_read();
    if (!virtio_port(port))
        return PCI_NOTHING;
    switch (port - virtio().io_base) {
    case VIRTIO_DEVICE_FEATURES:
        return virtio().device_features;
    case VIRTIO_BLK_CAPACITY:
        // The 64-bit capacity is read in halves: 0x100000002 sectors give 2 here and 1 at the port
        // four higher.
        return (uint32_t)virtio().capacity;
    case VIRTIO_BLK_CAPACITY + 4:
        return (uint32_t)(virtio().capacity >> 32);
    default:
        return 0;
    }
}

void board_outl(uint16_t port, uint32_t value)
{
    if (board.pci != nullptr && port == PCI_CONFIG_ADDRESS) {
        board.pci->address_register = value;
        return;
    }
    if (board.pci != nullptr && port == PCI_CONFIG_DATA)
        return pci_write(value);
    if (!virtio_port(port))
        return;
    fake_virtio_blk &v = virtio();
    if (port - v.io_base == VIRTIO_DRIVER_FEATURES) {
        // The driver may accept only features the device offers, and only after setting its DRIVER
        // status bit.
        if ((value & ~v.device_features) || !(v.status & VIRTIO_STATUS_DRIVER))
            v.protocol_errors++;
        v.driver_features = value;
    } else if (port - v.io_base == VIRTIO_QUEUE_PFN) {
        v.queue_pfn = value;
    }
}

void board_relax()
{
    // The countdown runs only while an answer is pending; answer_after_polls of 3 means the third
    // relax serves the queue.
    if (board.virtio != nullptr && virtio().pending && --virtio().pending_polls == 0) {
        virtio().pending = false;
        virtio_process();
    }
}

}  // namespace

std::array<uint8_t, 512> fake_sectors::read(uint64_t sector) const
{
    // find, unlike the index operator, adds no entry, so reading leaves the map sparse.
    auto found = written.find(sector);
    return found == written.end() ? std::array<uint8_t, 512>{} : found->second;
}

std::array<uint8_t, 512> pattern_sector(uint64_t sector)
{
    std::array<uint8_t, 512> bytes;
    // Without the shifted term, sectors 256 apart would look alike; with it sector 0 starts with 0
    // and sector 256 with 1.
    for (unsigned i = 0; i < 512; i++)
        bytes[i] = (uint8_t)(sector * 7 + i + (sector >> 8));
    return bytes;
}

fake_pci_function &fake_pci::add(pci_address at, uint16_t vendor, uint16_t device, uint8_t class_code,
                                 uint8_t subclass, uint8_t prog_if, uint8_t header_type)
{
    fake_pci_function f = {at, {}};
    // Vendor 0x1234 and device 0x5678 are stored as 0x56781234. Dwords not set here stay zero.
    f.config[PCI_VENDOR_DEVICE / 4] = (uint32_t)device << 16 | vendor;
    f.config[PCI_CLASS / 4] = (uint32_t)class_code << 24 | (uint32_t)subclass << 16 | (uint32_t)prog_if << 8;
    f.config[PCI_HEADER / 4] = (uint32_t)header_type << 16;
    functions.push_back(f);
    return functions.back();
}

void fake_board_install(const fake_board &installed)
{
    // The reset clears every hook, so it must come before they are set.
    fake_machine_reset();
    board = installed;
    fake_machine.on_inb = board_inb;
    fake_machine.on_outb = board_outb;
    fake_machine.on_inw = board_inw;
    fake_machine.on_outw = board_outw;
    fake_machine.on_inl = board_inl;
    fake_machine.on_outl = board_outl;
    fake_machine.on_relax = board_relax;
}
