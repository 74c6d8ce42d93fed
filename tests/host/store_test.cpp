// The store's VFS over disk images on the host: formatting, round trips,
// refusals that leave the image alone, and power cuts, device errors and a
// full disk at every point of a commit.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "image_device.h"
#include "sqlite3.h"
#include "store/store.h"

namespace {

constexpr size_t MIB = 1 << 20;
constexpr uint32_t SECTOR = BLOCK_SECTOR_SIZE;

using bytes = std::vector<uint8_t>;

std::string image_path(const std::string &name)
{
    return ::testing::TempDir() + "store_test_" + name + ".img";
}

void write_file(const std::string &path, const bytes &contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)contents.data(), (std::streamsize)contents.size());
}

bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A device between the store and the image that counts what reaches it and
// plays the medium's faults.
enum fault {
    NO_FAULT,
    POWER_CUT,           // after the budget of sectors, nothing more reaches the image,
                         // and the sector being written then is torn: half old, half new
    CACHE_LOST,          // writes wait in a cache until a flush; a power cut loses them
    CACHE_SCRAMBLED,     // as CACHE_LOST, but any of the cached sectors may survive the cut
    WRITE_ERRORS,        // after the budget, every write and flush fails with EIO
    READ_ERRORS,         // every read fails with EIO
};

struct faulty_device {
    block_device device;
    block_device *below;
    fault kind;
    uint64_t budget;  // sectors that still reach the medium
    bool cut;
    unsigned writes, flushes;
    std::map<uint64_t, bytes> cache;  // CACHE_LOST: sectors not yet flushed
};

faulty_device &faulty(block_device *device)
{
    return *(faulty_device *)device;
}

int faulty_read(block_device *device, uint64_t first, uint32_t count, void *into)
{
    faulty_device &f = faulty(device);
    if (f.kind == READ_ERRORS)
        return -EIO;
    int rc = block_read(f.below, first, count, into);
    for (uint32_t i = 0; rc == 0 && i < count; i++) {
        auto cached = f.cache.find(first + i);
        if (cached != f.cache.end())
            memcpy((uint8_t *)into + (size_t)i * SECTOR, cached->second.data(), SECTOR);
    }
    return rc;
}

void tear(block_device *medium, uint64_t at, const uint8_t *sector)
{
    uint8_t torn[SECTOR];
    block_read(medium, at, 1, torn);
    memcpy(torn, sector, SECTOR / 2);
    block_write(medium, at, 1, torn);
}

int faulty_write(block_device *device, uint64_t first, uint32_t count, const void *from)
{
    faulty_device &f = faulty(device);
    f.writes++;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *sector = (const uint8_t *)from + (size_t)i * SECTOR;
        if (f.kind != NO_FAULT && f.kind != READ_ERRORS && f.budget == 0) {
            if (f.kind == WRITE_ERRORS)
                return -EIO;
            if (f.kind == POWER_CUT && !f.cut)
                tear(f.below, first + i, sector);
            if (f.kind == CACHE_SCRAMBLED) {
                std::mt19937 generator((unsigned)f.writes);
                for (auto &[cached, contents] : f.cache)
                    if (generator() % 2 == 0)
                        block_write(f.below, cached, 1, contents.data());
            }
            f.cache.clear();
            f.cut = true;
            return 0;
        }
        if (f.kind != NO_FAULT)
            f.budget--;
        if (f.kind == CACHE_LOST || f.kind == CACHE_SCRAMBLED) {
            f.cache[first + i] = bytes(sector, sector + SECTOR);
        } else {
            int rc = block_write(f.below, first + i, 1, sector);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

int faulty_flush(block_device *device)
{
    faulty_device &f = faulty(device);
    f.flushes++;
    if (f.cut)
        return 0;
    if (f.kind == WRITE_ERRORS && f.budget == 0)
        return -EIO;
    for (auto &[sector, contents] : f.cache) {
        int rc = block_write(f.below, sector, 1, contents.data());
        if (rc != 0)
            return rc;
    }
    f.cache.clear();
    // What reached the image is the medium's: the file's own fsync is no
    // part of these cases, and would only slow them.
    return 0;
}

const block_operations faulty_operations = {faulty_read, faulty_write, faulty_flush};

faulty_device over(image_device &image, fault kind = NO_FAULT, uint64_t budget = 0)
{
    faulty_device f{};
    f.device = {"faulty", image.device.sector_count, &faulty_operations};
    f.below = &image.device;
    f.kind = kind;
    f.budget = budget;
    return f;
}

sqlite3 *open_store()
{
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(STORE_DATABASE_NAME, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             STORE_VFS_NAME);
    EXPECT_EQ(rc, SQLITE_OK) << (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return db;
}

int exec(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// The first column of the first row, as text; "" without a row, and the
// error message when the query fails.
std::string query(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
        return std::string("error: ") + sqlite3_errmsg(db);
    std::string answer;
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
        answer = (const char *)sqlite3_column_text(statement, 0);
    else if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        answer = std::string("error: ") + sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    return answer;
}

constexpr char CONTENTS[] = "SELECT count(*) || ' rows, ' || total(length(v)) || ' bytes' FROM t";
constexpr char OLD_CONTENTS[] =
    "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
    "  INSERT INTO t (v) SELECT printf('%0300d', i) FROM n;";
// Grows the database and changes pages it had.
constexpr char COMMIT[] =
    "BEGIN;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
    "  INSERT INTO t (v) SELECT printf('%0500d', i) FROM n;"
    "UPDATE t SET v = v || 'changed' WHERE id <= 40;"
    "DELETE FROM t WHERE id BETWEEN 41 AND 45;"
    "COMMIT;";

class Store : public ::testing::Test {
protected:
    image_device image{};

    void TearDown() override
    {
        store_attach(nullptr);
        if (image.fd > 0)
            image_device_close(&image);
    }

    // A new image of `contents` at `path`, opened.
    void make_image(const std::string &path, const bytes &contents)
    {
        write_file(path, contents);
        reopen(path);
    }

    void reopen(const std::string &path)
    {
        if (image.fd > 0)
            image_device_close(&image);
        ASSERT_TRUE(image_device_open(&image, path.c_str())) << strerror(errno);
    }

    // The state a fresh boot finds the image in.
    store_state boot()
    {
        store_attach(nullptr);
        return store_attach(&image.device);
    }

    // An image whose store holds OLD_CONTENTS; what COMMIT makes of it.
    std::string store_with_old_contents(const std::string &path, std::string *old_contents,
                                        std::string *new_contents)
    {
        make_image(path, bytes(MIB));
        EXPECT_EQ(boot(), STORE_FORMATTED);
        sqlite3 *db = open_store();
        EXPECT_EQ(exec(db, OLD_CONTENTS), SQLITE_OK) << sqlite3_errmsg(db);
        *old_contents = query(db, CONTENTS);
        sqlite3_close(db);
        store_attach(nullptr);
        bytes old_image = read_file(path);
        boot();
        db = open_store();
        EXPECT_EQ(exec(db, COMMIT), SQLITE_OK) << sqlite3_errmsg(db);
        *new_contents = query(db, CONTENTS);
        sqlite3_close(db);
        store_attach(nullptr);
        write_file(path, old_image);
        EXPECT_NE(*old_contents, *new_contents);
        return path;
    }

    // After a fault: a fresh boot finds a whole store holding one of the two.
    void expect_whole(const std::string &old_contents, const std::string &new_contents,
                      const std::string &context)
    {
        faulty_device healthy = over(image);
        store_attach(nullptr);
        ASSERT_EQ(store_attach(&healthy.device), STORE_OPENED) << context;
        sqlite3 *db = open_store();
        EXPECT_EQ(query(db, "PRAGMA integrity_check"), "ok") << context;
        std::string found = query(db, CONTENTS);
        EXPECT_TRUE(found == old_contents || found == new_contents) << context << ": " << found;
        sqlite3_close(db);
        store_attach(nullptr);
    }
};

TEST_F(Store, AnEmptyImageIsFormattedAndKeepsWhatWasCommitted)
{
    struct image_case {
        const char *name;
        size_t size;
    };
    const image_case cases[] = {
        {"smallest", MIB},
        {"odd_size", 3 * MIB + 7 * SECTOR},
        {"larger", 64 * MIB},
    };
    for (const image_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = image_path(c.name);
        make_image(path, bytes(c.size));
        ASSERT_EQ(boot(), STORE_FORMATTED);
        ASSERT_EQ(boot(), STORE_OPENED);
        sqlite3 *db = open_store();
        ASSERT_EQ(exec(db, OLD_CONTENTS), SQLITE_OK) << sqlite3_errmsg(db);
        std::string committed = query(db, CONTENTS);
        sqlite3_close(db);

        ASSERT_EQ(boot(), STORE_OPENED);
        db = open_store();
        EXPECT_EQ(query(db, CONTENTS), committed);
        EXPECT_EQ(query(db, "PRAGMA integrity_check"), "ok");
        sqlite3_close(db);
        store_attach(nullptr);

        // SQLite's own files read the image as the database itself.
        sqlite3 *plain = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READONLY, "unix"), SQLITE_OK);
        EXPECT_EQ(query(plain, CONTENTS), committed);
        EXPECT_EQ(query(plain, "PRAGMA integrity_check"), "ok");
        sqlite3_close(plain);
        EXPECT_EQ(read_file(path).size(), c.size);
    }
}

bytes random_bytes(size_t size)
{
    std::mt19937 generator(21);
    bytes contents(size);
    for (uint8_t &byte : contents)
        byte = (uint8_t)generator();
    return contents;
}

// An ext2 file system's marks: nothing in the boot block, the superblock at
// 1024 with its magic, and nothing at the end.
bytes ext2_like(size_t size)
{
    bytes contents(size);
    const uint32_t inodes = 256, blocks = (uint32_t)(size / 1024), first_data_block = 1;
    memcpy(&contents[1024 + 0], &inodes, 4);
    memcpy(&contents[1024 + 4], &blocks, 4);
    memcpy(&contents[1024 + 20], &first_data_block, 4);
    contents[1024 + 56] = 0x53;
    contents[1024 + 57] = 0xEF;
    return contents;
}

// A database file that SQLite's own files made, padded out to `size`.
bytes plain_database(size_t size)
{
    std::string path = image_path("plain_database");
    remove(path.c_str());
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix");
    exec(db, "CREATE TABLE t (v); INSERT INTO t VALUES ('not a store');");
    sqlite3_close(db);
    bytes contents = read_file(path);
    contents.resize(size);
    return contents;
}

TEST_F(Store, AForeignOrTooSmallImageIsRefusedAndNeverWritten)
{
    struct refusal {
        const char *name;
        bytes contents;
        store_state state;
    };
    bytes zero_but_the_middle(4 * MIB);
    zero_but_the_middle[0] = 0xEB;  // a boot sector's jump
    bytes store_grown;
    {
        make_image(image_path("grown"), bytes(MIB));
        boot();
        sqlite3 *db = open_store();
        exec(db, OLD_CONTENTS);
        sqlite3_close(db);
        store_attach(nullptr);
        store_grown = read_file(image_path("grown"));
        store_grown.resize(2 * MIB);
    }
    const refusal cases[] = {
        {"random", random_bytes(MIB), STORE_FOREIGN},
        {"ext2", ext2_like(2 * MIB), STORE_FOREIGN},
        {"sqlite_database", plain_database(MIB), STORE_FOREIGN},
        {"boot_sector", zero_but_the_middle, STORE_FOREIGN},
        {"store_of_another_size", store_grown, STORE_FOREIGN},
        {"too_small", bytes(MIB - SECTOR), STORE_TOO_SMALL},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = image_path(c.name);
        make_image(path, c.contents);
        faulty_device watched = over(image);
        store_attach(nullptr);
        EXPECT_EQ(store_attach(&watched.device), c.state);
        EXPECT_NE(store_state_line(c.state), nullptr);
        EXPECT_EQ(watched.writes, 0u);
        EXPECT_EQ(watched.flushes, 0u);
        EXPECT_EQ(sqlite3_vfs_find(STORE_VFS_NAME), nullptr);
        EXPECT_EQ(read_file(path), c.contents);
    }
}

// A power cut after every number of sectors through a commit: the next boot
// finds the old contents or the new, never a mix, and a whole store.
TEST_F(Store, APowerCutAnywhereInACommitLeavesTheOldOrTheNewContents)
{
    std::string old_contents, new_contents;
    std::string path = store_with_old_contents(image_path("power_cut"), &old_contents, &new_contents);
    bytes old_image = read_file(path);
    const std::pair<fault, const char *> kinds[] = {
        {POWER_CUT, "power cut after "},
        {CACHE_LOST, "cache lost after "},
        {CACHE_SCRAMBLED, "cache partly lost after "},
    };
    for (auto [kind, name] : kinds) {
        bool finished = false;
        for (uint64_t budget = 0; !finished; budget++) {
            std::string context = name + std::to_string(budget) + " sectors";
            write_file(path, old_image);
            reopen(path);
            faulty_device cutting = over(image, kind, budget);
            store_attach(nullptr);
            ASSERT_EQ(store_attach(&cutting.device), STORE_OPENED) << context;
            sqlite3 *db = open_store();
            int rc = exec(db, COMMIT);
            sqlite3_close(db);
            store_attach(nullptr);
            finished = !cutting.cut;
            if (finished) {
                ASSERT_EQ(rc, SQLITE_OK) << context;
                boot();
                db = open_store();
                EXPECT_EQ(query(db, CONTENTS), new_contents);
                sqlite3_close(db);
            }
            expect_whole(old_contents, new_contents, context);
            if (HasFatalFailure() || budget > 100000)
                return;
        }
    }
}

// A device error at every point of a commit reaches SQLite as an I/O
// error; once the device recovers, the same connection goes on, and the
// next boot finds a whole store.
TEST_F(Store, ADeviceErrorAnywhereInACommitIsAnIOErrorAndTheStoreStaysWhole)
{
    std::string old_contents, new_contents;
    std::string path = store_with_old_contents(image_path("errors"), &old_contents, &new_contents);
    bytes old_image = read_file(path);
    bool finished = false;
    for (uint64_t budget = 0; !finished; budget++) {
        std::string context = "writes fail after " + std::to_string(budget) + " sectors";
        write_file(path, old_image);
        reopen(path);
        faulty_device failing = over(image, WRITE_ERRORS, budget);
        store_attach(nullptr);
        ASSERT_EQ(store_attach(&failing.device), STORE_OPENED) << context;
        sqlite3 *db = open_store();
        int rc = exec(db, COMMIT);
        finished = rc == SQLITE_OK;
        if (!finished) {
            EXPECT_EQ(rc & 0xFF, SQLITE_IOERR) << context << ": " << sqlite3_errmsg(db);
            exec(db, "ROLLBACK");
            failing.kind = NO_FAULT;
            EXPECT_EQ(query(db, "PRAGMA integrity_check"), "ok") << context;
            std::string found = query(db, CONTENTS);
            EXPECT_TRUE(found == old_contents || found == new_contents) << context << ": " << found;
            if (found == old_contents) {
                EXPECT_EQ(exec(db, COMMIT), SQLITE_OK) << context << ": " << sqlite3_errmsg(db);
            }
            EXPECT_EQ(query(db, CONTENTS), new_contents) << context;
        }
        sqlite3_close(db);
        store_attach(nullptr);
        expect_whole(old_contents, new_contents, context);
        if (HasFatalFailure() || budget > 100000)
            return;
    }
}

TEST_F(Store, AReadErrorIsAnIOErrorAndChangesNothing)
{
    std::string old_contents, new_contents;
    std::string path = store_with_old_contents(image_path("read_errors"), &old_contents, &new_contents);
    bytes old_image = read_file(path);
    reopen(path);
    faulty_device failing = over(image);
    store_attach(nullptr);
    ASSERT_EQ(store_attach(&failing.device), STORE_OPENED);
    sqlite3 *db = open_store();
    failing.kind = READ_ERRORS;
    EXPECT_EQ(query(db, CONTENTS), "error: disk I/O error");
    EXPECT_EQ(exec(db, COMMIT) & 0xFF, SQLITE_IOERR);
    failing.kind = NO_FAULT;
    EXPECT_EQ(query(db, CONTENTS), old_contents);
    sqlite3_close(db);
    store_attach(nullptr);
    EXPECT_EQ(read_file(path), old_image);
}

// The database may grow up to the journal's region and no further; what
// was there stays, and room freed is used again.
TEST_F(Store, ADatabaseThatWouldMeetTheJournalIsFull)
{
    make_image(image_path("full"), bytes(MIB));
    ASSERT_EQ(boot(), STORE_FORMATTED);
    sqlite3 *db = open_store();
    ASSERT_EQ(exec(db, "CREATE TABLE b (id INTEGER PRIMARY KEY, data BLOB)"), SQLITE_OK);
    int rc = SQLITE_OK, rows = 0;
    while (rc == SQLITE_OK && rows < 1000) {
        rc = exec(db, "INSERT INTO b (data) VALUES (zeroblob(8000))");
        rows += rc == SQLITE_OK;
    }
    EXPECT_EQ(rc, SQLITE_FULL);
    EXPECT_EQ(sqlite3_extended_errcode(db), SQLITE_FULL);
    EXPECT_EQ(std::string(sqlite3_errmsg(db)), "database or disk is full");
    EXPECT_GT(rows, 40);  // most of the megabyte's three quarters
    EXPECT_EQ(query(db, "SELECT count(*) FROM b"), std::to_string(rows));
    EXPECT_EQ(query(db, "PRAGMA integrity_check"), "ok");
    ASSERT_EQ(exec(db, "DELETE FROM b WHERE id <= 10"), SQLITE_OK);
    EXPECT_EQ(exec(db, "INSERT INTO b (data) VALUES (zeroblob(8000))"), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    ASSERT_EQ(boot(), STORE_OPENED);
    db = open_store();
    EXPECT_EQ(query(db, "SELECT count(*) FROM b"), std::to_string(rows - 9));
    EXPECT_EQ(query(db, "PRAGMA integrity_check"), "ok");
    sqlite3_close(db);
}

// SQLite's rollback journal asks for four flushes a commit (the journal's
// records, its header, the database, the journal's end); the store adds
// none of its own.
TEST_F(Store, AOneRowCommitFlushesFourTimes)
{
    make_image(image_path("flushes"), bytes(MIB));
    ASSERT_EQ(boot(), STORE_FORMATTED);
    sqlite3 *db = open_store();
    ASSERT_EQ(exec(db, OLD_CONTENTS), SQLITE_OK);
    sqlite3_close(db);
    faulty_device counting = over(image);
    store_attach(nullptr);
    ASSERT_EQ(store_attach(&counting.device), STORE_OPENED);
    db = open_store();
    for (int commit = 1; commit <= 3; commit++) {
        unsigned flushes_before = counting.flushes;
        ASSERT_EQ(exec(db, "INSERT INTO t (v) VALUES ('one row')"), SQLITE_OK);
        EXPECT_EQ(counting.flushes - flushes_before, 4u) << "commit " << commit;
    }
    sqlite3_close(db);
}

// Connections of one system share the store: one writes at a time, and a
// reader sees only what was committed.
TEST_F(Store, ConnectionsTakeTurnsToWrite)
{
    make_image(image_path("connections"), bytes(MIB));
    ASSERT_EQ(boot(), STORE_FORMATTED);
    sqlite3 *first = open_store(), *second = open_store();
    ASSERT_EQ(exec(first, "CREATE TABLE t (v)"), SQLITE_OK);
    ASSERT_EQ(exec(first, "BEGIN IMMEDIATE; INSERT INTO t VALUES ('first')"), SQLITE_OK);
    EXPECT_EQ(exec(second, "BEGIN IMMEDIATE"), SQLITE_BUSY);
    EXPECT_EQ(query(second, "SELECT count(*) FROM t"), "0");
    ASSERT_EQ(exec(second, "BEGIN; SELECT * FROM t"), SQLITE_OK);
    EXPECT_EQ(exec(first, "COMMIT"), SQLITE_BUSY);  // a reader holds its snapshot
    ASSERT_EQ(exec(second, "COMMIT"), SQLITE_OK);
    EXPECT_EQ(exec(first, "COMMIT"), SQLITE_OK);
    EXPECT_EQ(query(second, "SELECT v FROM t"), "first");
    EXPECT_EQ(exec(second, "INSERT INTO t VALUES ('second')"), SQLITE_OK);
    EXPECT_EQ(query(first, "SELECT count(*) FROM t"), "2");
    sqlite3_close(first);
    sqlite3_close(second);
}

}  // namespace
