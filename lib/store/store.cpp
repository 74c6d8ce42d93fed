// The store's VFS. SQLite is the log: the VFS only keeps the database and
// journal regions, the journal's existence, and the order of writes that
// SQLite's rollback journal relies on. Why a crash leaves the store whole:
// - SQLite writes no database page before the journal that can restore it
//   is synced (two syncs: the records, then the header that makes it hot).
// - A journal sync writes the record with the journal's new size, then
//   flushes, so the journal's size is on the medium with its records. The
//   header sector was zeroed, and flushed, when the last journal was
//   deleted, so an old header can never make old records look hot.
// - A database sync writes the record with the database's new size in the
//   same flush as the pages; a crash before that flush ends leaves the
//   journal hot, and its rollback sets both back.
// - Deleting the journal, SQLite's commit point, zeroes its header and
//   flushes before it returns; the record's size 0 follows later.
// - Each record write goes to the other slot, so a torn one leaves the
//   last whole record, and a single sector is written whole or not at all.
#include "store.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "sqlite3.h"

constexpr char STORE_MARKER[16] = "Quillbase store";
constexpr uint32_t STORE_VERSION = 1;
constexpr uint64_t STORE_RECORD_SLOTS = 2;
// An empty disk is zero in this many sectors at each end, where the file
// systems and partition tables people use keep their own marks.
constexpr uint64_t STORE_EMPTY_PROBE_SECTORS = 512;
constexpr char SQLITE_HEADER[16] = "SQLite format 3";
constexpr char JOURNAL_SUFFIX[] = "-journal";
constexpr uint32_t SECTOR = BLOCK_SECTOR_SIZE;

struct store_record {
    char marker[16];
    uint32_t version;
    uint32_t unused;
    uint64_t sequence;
    uint64_t sector_count;
    uint64_t journal_first;
    uint64_t database_size;  // bytes
    uint64_t journal_size;   // bytes; 0 when there is no journal
    uint64_t checksum;       // of the bytes above
};
static_assert(sizeof(store_record) <= SECTOR);

struct store_file {
    sqlite3_file base;
    bool journal;
    int lock;
};

// One disk at a time: everything the VFS keeps.
static struct {
    block_device *disk;
    store_state state;
    store_record record;    // the last one written
    int64_t database_size;  // as it stands now; the record's at the last sync
    int64_t journal_size;
    uint8_t sector[SECTOR];
    int shared_locks;       // connections at SHARED or above
    store_file *writer;     // the one at RESERVED, PENDING or EXCLUSIVE
    int last_errno;
    sqlite3_vfs *base_vfs;  // time, randomness and sleep
} store;

static sqlite3_vfs store_vfs;

static uint64_t record_checksum(const store_record &record)
{
    // FNV-1a over every byte before the checksum.
    uint64_t hash = 0xcbf29ce484222325u;
    const uint8_t *bytes = (const uint8_t *)&record;
    for (size_t i = 0; i < offsetof(store_record, checksum); i++)
        hash = (hash ^ bytes[i]) * 0x100000001b3u;
    return hash;
}

static uint64_t record_sector(uint64_t slot)
{
    return store.disk->sector_count - STORE_RECORD_SLOTS + slot;
}

// A quarter of the disk, the journal's, sits between the database and the
// record; a journal holds at most every page of the database once.
static uint64_t journal_first_for(uint64_t sector_count)
{
    return (sector_count - STORE_RECORD_SLOTS) / 4 * 3;
}

static uint64_t database_capacity(void)
{
    return store.record.journal_first * SECTOR;
}

static uint64_t journal_capacity(void)
{
    return (store.disk->sector_count - STORE_RECORD_SLOTS - store.record.journal_first) * SECTOR;
}

static int fail(int error, int code)
{
    store.last_errno = -error;
    return code;
}

// Bytes at any offset of the disk, whole sectors straight to or from the
// caller's memory, a partial one through the sector buffer (read, changed
// and written back when writing); bytes are only read from when writing.
static int disk_bytes(uint64_t address, uint8_t *bytes, uint64_t length, bool writing)
{
    while (length > 0) {
        uint64_t sector = address / SECTOR;
        uint32_t within = (uint32_t)(address % SECTOR);
        int rc;
        uint64_t done;
        if (within == 0 && length >= SECTOR) {
            uint64_t count = length / SECTOR;
            if (count > UINT32_MAX)
                count = UINT32_MAX;
            rc = writing ? block_write(store.disk, sector, (uint32_t)count, bytes)
                         : block_read(store.disk, sector, (uint32_t)count, bytes);
            done = count * SECTOR;
        } else {
            rc = block_read(store.disk, sector, 1, store.sector);
            done = SECTOR - within < length ? SECTOR - within : length;
            if (rc == 0 && writing) {
                memcpy(store.sector + within, bytes, done);
                rc = block_write(store.disk, sector, 1, store.sector);
            } else if (rc == 0) {
                memcpy(bytes, store.sector + within, done);
            }
        }
        if (rc != 0)
            return rc;
        address += done;
        bytes += done;
        length -= done;
    }
    return 0;
}

// Writes the record with the sizes as they stand now, into the other slot;
// it reaches the medium with the next flush.
static int write_record(void)
{
    store_record next = store.record;
    next.sequence++;
    next.database_size = (uint64_t)store.database_size;
    next.journal_size = (uint64_t)store.journal_size;
    next.checksum = record_checksum(next);
    memset(store.sector, 0, SECTOR);
    memcpy(store.sector, &next, sizeof next);
    int rc = block_write(store.disk, record_sector(next.sequence % STORE_RECORD_SLOTS), 1, store.sector);
    if (rc == 0)
        store.record = next;
    return rc;
}

static bool record_is_current(void)
{
    return store.record.database_size == (uint64_t)store.database_size &&
        store.record.journal_size == (uint64_t)store.journal_size;
}

// The journal is gone once its header is zero on the medium: the hot test
// reads that header, so this is the commit point. Its size 0 in the record
// rides on the next flush.
static int delete_journal(void)
{
    memset(store.sector, 0, SECTOR);
    int rc = block_write(store.disk, store.record.journal_first, 1, store.sector);
    if (rc == 0)
        rc = block_flush(store.disk);
    if (rc != 0)
        return fail(rc, SQLITE_IOERR_DELETE);
    store.journal_size = 0;
    rc = write_record();
    return rc == 0 ? SQLITE_OK : fail(rc, SQLITE_IOERR_DELETE);
}

// --- Files -----------------------------------------------------------------

static uint64_t region_start(const store_file *file)
{
    return file->journal ? store.record.journal_first * SECTOR : 0;
}

static int64_t &file_size(const store_file *file)
{
    return file->journal ? store.journal_size : store.database_size;
}

static int store_close(sqlite3_file *)
{
    return SQLITE_OK;
}

static int store_read(sqlite3_file *base, void *into, int amount, sqlite3_int64 offset)
{
    store_file *file = (store_file *)base;
    int64_t size = file_size(file);
    int64_t available = offset >= size ? 0 : size - offset;
    int64_t wanted = available < amount ? available : amount;
    int rc = disk_bytes(region_start(file) + (uint64_t)offset, (uint8_t *)into, (uint64_t)wanted, false);
    if (rc != 0)
        return fail(rc, SQLITE_IOERR_READ);
    if (wanted < amount) {
        memset((uint8_t *)into + wanted, 0, (size_t)(amount - wanted));
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

static int store_write(sqlite3_file *base, const void *from, int amount, sqlite3_int64 offset)
{
    store_file *file = (store_file *)base;
    uint64_t capacity = file->journal ? journal_capacity() : database_capacity();
    uint64_t end = (uint64_t)offset + (uint64_t)amount;
    if (end > capacity)
        return fail(-ENOSPC, SQLITE_FULL);
    int rc = disk_bytes(region_start(file) + (uint64_t)offset, (uint8_t *)from, (uint64_t)amount, true);
    if (rc != 0)
        return fail(rc, SQLITE_IOERR_WRITE);
    int64_t &size = file_size(file);
    if ((int64_t)end > size)
        size = (int64_t)end;
    return SQLITE_OK;
}

static int store_truncate(sqlite3_file *base, sqlite3_int64 size)
{
    store_file *file = (store_file *)base;
    if (file->journal && size == 0)
        return delete_journal() == SQLITE_OK ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
    int64_t &current = file_size(file);
    if (size < current)
        current = size;
    return SQLITE_OK;
}

static int store_sync(sqlite3_file *, int)
{
    int rc = record_is_current() ? 0 : write_record();
    if (rc == 0)
        rc = block_flush(store.disk);
    return rc == 0 ? SQLITE_OK : fail(rc, SQLITE_IOERR_FSYNC);
}

static int store_file_size(sqlite3_file *base, sqlite3_int64 *size)
{
    *size = file_size((store_file *)base);
    return SQLITE_OK;
}

// One process, many connections: SQLite's lock levels kept in memory.
static int store_lock(sqlite3_file *base, int level)
{
    store_file *file = (store_file *)base;
    if (file->lock >= level)
        return SQLITE_OK;
    if (level == SQLITE_LOCK_SHARED) {
        if (store.writer != nullptr && store.writer->lock >= SQLITE_LOCK_PENDING)
            return SQLITE_BUSY;
        store.shared_locks++;
    } else {
        if (store.writer != nullptr && store.writer != file)
            return SQLITE_BUSY;
        store.writer = file;
        if (level == SQLITE_LOCK_EXCLUSIVE && store.shared_locks > 1) {
            file->lock = SQLITE_LOCK_PENDING;
            return SQLITE_BUSY;
        }
    }
    file->lock = level;
    return SQLITE_OK;
}

static int store_unlock(sqlite3_file *base, int level)
{
    store_file *file = (store_file *)base;
    if (file->lock <= level)
        return SQLITE_OK;
    if (file->lock > SQLITE_LOCK_SHARED && store.writer == file)
        store.writer = nullptr;
    if (level == SQLITE_LOCK_NONE)
        store.shared_locks--;
    file->lock = level;
    return SQLITE_OK;
}

static int store_check_reserved_lock(sqlite3_file *base, int *reserved)
{
    *reserved = store.writer != nullptr && store.writer != (store_file *)base;
    return SQLITE_OK;
}

static int store_file_control(sqlite3_file *, int, void *)
{
    return SQLITE_NOTFOUND;
}

static int store_sector_size(sqlite3_file *)
{
    return SECTOR;
}

static int store_device_characteristics(sqlite3_file *)
{
    return 0;
}

static const sqlite3_io_methods store_methods = {
    1,
    store_close,
    store_read,
    store_write,
    store_truncate,
    store_sync,
    store_file_size,
    store_lock,
    store_unlock,
    store_check_reserved_lock,
    store_file_control,
    store_sector_size,
    store_device_characteristics,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// --- The VFS ---------------------------------------------------------------

static bool is_journal_name(const char *name)
{
    size_t length = strlen(STORE_DATABASE_NAME);
    return name != nullptr && strncmp(name, STORE_DATABASE_NAME, length) == 0 &&
        strcmp(name + length, JOURNAL_SUFFIX) == 0;
}

static bool is_database_name(const char *name)
{
    return name != nullptr && strcmp(name, STORE_DATABASE_NAME) == 0;
}

// The database and its journal, and nothing else: no temporary files (they
// live in memory) and no super-journal.
static int store_open(sqlite3_vfs *, const char *name, sqlite3_file *base, int flags, int *out_flags)
{
    store_file *file = (store_file *)base;
    base->pMethods = nullptr;
    if ((flags & SQLITE_OPEN_MAIN_DB) && is_database_name(name))
        file->journal = false;
    else if ((flags & SQLITE_OPEN_MAIN_JOURNAL) && is_journal_name(name))
        file->journal = true;
    else
        return SQLITE_CANTOPEN;
    file->lock = SQLITE_LOCK_NONE;
    base->pMethods = &store_methods;
    if (out_flags != nullptr)
        *out_flags = flags;
    return SQLITE_OK;
}

static int store_delete(sqlite3_vfs *, const char *name, int)
{
    if (!is_journal_name(name))
        return SQLITE_IOERR_DELETE;
    return delete_journal();
}

static int store_access(sqlite3_vfs *, const char *name, int, int *result)
{
    *result = is_database_name(name) || (is_journal_name(name) && store.journal_size > 0);
    return SQLITE_OK;
}

static int store_full_pathname(sqlite3_vfs *, const char *name, int out_size, char *out)
{
    if ((int)strlen(name) >= out_size)
        return SQLITE_CANTOPEN;
    strcpy(out, name);
    return SQLITE_OK;
}

static int store_randomness(sqlite3_vfs *, int count, char *out)
{
    return store.base_vfs->xRandomness(store.base_vfs, count, out);
}

static int store_sleep(sqlite3_vfs *, int microseconds)
{
    return store.base_vfs->xSleep(store.base_vfs, microseconds);
}

static int store_current_time(sqlite3_vfs *, double *now)
{
    return store.base_vfs->xCurrentTime(store.base_vfs, now);
}

static int store_get_last_error(sqlite3_vfs *, int, char *)
{
    return store.last_errno;
}

static int store_current_time_int64(sqlite3_vfs *, sqlite3_int64 *now)
{
    return store.base_vfs->xCurrentTimeInt64(store.base_vfs, now);
}

// --- Attaching a disk -------------------------------------------------------

static bool all_zero(const uint8_t *bytes, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (bytes[i] != 0)
            return false;
    return true;
}

// The slot's record, if it is whole and describes this disk.
static bool read_record(uint64_t slot, store_record *record, int *rc)
{
    *rc = block_read(store.disk, record_sector(slot), 1, store.sector);
    if (*rc != 0)
        return false;
    memcpy(record, store.sector, sizeof *record);
    uint64_t n = store.disk->sector_count;
    uint64_t first = journal_first_for(n);
    return memcmp(record->marker, STORE_MARKER, sizeof STORE_MARKER) == 0 &&
        record->version == STORE_VERSION && record->checksum == record_checksum(*record) &&
        record->sequence % STORE_RECORD_SLOTS == slot && record->sector_count == n &&
        record->journal_first == first && record->database_size <= first * SECTOR &&
        record->journal_size <= (n - STORE_RECORD_SLOTS - first) * SECTOR;
}

static bool probe_is_zero(uint64_t first, uint64_t count, int *rc)
{
    for (uint64_t sector = first; sector < first + count; sector++) {
        *rc = block_read(store.disk, sector, 1, store.sector);
        if (*rc != 0 || !all_zero(store.sector, SECTOR))
            return false;
    }
    return true;
}

static bool disk_is_empty(int *rc)
{
    uint64_t n = store.disk->sector_count;
    uint64_t probe = n < 2 * STORE_EMPTY_PROBE_SECTORS ? n : STORE_EMPTY_PROBE_SECTORS;
    return probe_is_zero(0, probe, rc) && *rc == 0 && probe_is_zero(n - probe, probe, rc);
}

static store_state format_disk(void)
{
    memset(&store.record, 0, sizeof store.record);
    memcpy(store.record.marker, STORE_MARKER, sizeof STORE_MARKER);
    store.record.version = STORE_VERSION;
    store.record.sector_count = store.disk->sector_count;
    store.record.journal_first = journal_first_for(store.disk->sector_count);
    store.database_size = 0;
    store.journal_size = 0;
    if (write_record() != 0 || block_flush(store.disk) != 0)
        return STORE_UNREADABLE;
    return STORE_FORMATTED;
}

static store_state examine_disk(void)
{
    if (store.disk->sector_count < STORE_MIN_SECTORS)
        return STORE_TOO_SMALL;
    store_record records[STORE_RECORD_SLOTS];
    bool whole[STORE_RECORD_SLOTS];
    int rc;
    for (uint64_t slot = 0; slot < STORE_RECORD_SLOTS; slot++) {
        whole[slot] = read_record(slot, &records[slot], &rc);
        if (rc != 0)
            return STORE_UNREADABLE;
    }
    if (!whole[0] && !whole[1]) {
        bool empty = disk_is_empty(&rc);
        if (rc != 0)
            return STORE_UNREADABLE;
        return empty ? format_disk() : STORE_FOREIGN;
    }
    int newest = !whole[0] || (whole[1] && records[1].sequence > records[0].sequence);
    store.record = records[newest];
    store.database_size = (int64_t)store.record.database_size;
    store.journal_size = (int64_t)store.record.journal_size;
    // The database starts as SQLite starts every database file, or has
    // not been written yet.
    rc = block_read(store.disk, 0, 1, store.sector);
    if (rc != 0)
        return STORE_UNREADABLE;
    bool database = memcmp(store.sector, SQLITE_HEADER, sizeof SQLITE_HEADER) == 0;
    if (!database && !(store.database_size == 0 && all_zero(store.sector, SECTOR)))
        return STORE_FOREIGN;
    return STORE_OPENED;
}

store_state store_attach(block_device *disk)
{
    sqlite3_vfs_unregister(&store_vfs);
    memset(&store, 0, sizeof store);
    store.disk = disk;
    if (disk == nullptr)
        return store.state = STORE_ABSENT;
    store.state = examine_disk();
    if (store.state != STORE_OPENED && store.state != STORE_FORMATTED) {
        store.disk = nullptr;
        return store.state;
    }
    store.base_vfs = sqlite3_vfs_find(nullptr);
    store_vfs = sqlite3_vfs{};
    store_vfs.iVersion = 2;
    store_vfs.szOsFile = sizeof(store_file);
    store_vfs.mxPathname = 64;
    store_vfs.zName = STORE_VFS_NAME;
    store_vfs.xOpen = store_open;
    store_vfs.xDelete = store_delete;
    store_vfs.xAccess = store_access;
    store_vfs.xFullPathname = store_full_pathname;
    store_vfs.xRandomness = store_randomness;
    store_vfs.xSleep = store_sleep;
    store_vfs.xCurrentTime = store_current_time;
    store_vfs.xGetLastError = store_get_last_error;
    store_vfs.xCurrentTimeInt64 = store_current_time_int64;
    sqlite3_vfs_register(&store_vfs, 0);
    return store.state;
}

store_state store_current_state(void)
{
    return store.state;
}

const char *store_state_line(store_state state)
{
    switch (state) {
    case STORE_ABSENT:
        return "store: no disk; files live in memory";
    case STORE_OPENED:
        return nullptr;
    case STORE_FORMATTED:
        return "store: the empty disk is formatted as the store";
    case STORE_FOREIGN:
        return "store: the disk holds something other than a store; it is left untouched, and files live in memory";
    case STORE_TOO_SMALL:
        return "store: the disk is smaller than 1 MiB; it is left untouched, and files live in memory";
    case STORE_UNREADABLE:
        return "store: the disk failed while it was read; files live in memory";
    }
    return nullptr;
}
