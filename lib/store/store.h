// The store: the disk holds one SQLite database and its rollback journal,
// reached through the SQLite VFS "store" over kernel/block.h.
//
// Layout, in 512-byte sectors of a disk of n:
//   [0, journal_first)          the database, byte for byte from sector 0,
//                               so that a stock sqlite3 reads the image as
//                               the database itself;
//   [journal_first, n - 2)      the journal, where SQLite never looks;
//   n - 2 and n - 1             two slots of the store's record: its marker,
//                               the disk's size, and the sizes of the
//                               database and of the journal. Each write goes
//                               to the slot the last one did not, with the
//                               next sequence number and a checksum, so a
//                               torn write of one leaves the other whole.
// The journal exists while its recorded size is above 0; it is hot when its
// first sector holds a journal header (SQLite's own test).
#pragma once

#include <stdint.h>

#include "block.h"

constexpr uint64_t STORE_MIN_SECTORS = 2048;  // 1 MiB
constexpr char STORE_DATABASE_NAME[] = "/store";
constexpr char STORE_VFS_NAME[] = "store";

enum store_state {
    STORE_ABSENT,     // no disk attached
    STORE_OPENED,     // the disk held a store
    STORE_FORMATTED,  // the disk was empty and is a store now
    STORE_FOREIGN,    // the disk holds something else, and is left alone
    STORE_TOO_SMALL,  // the disk is under STORE_MIN_SECTORS, and is left alone
    STORE_UNREADABLE, // the disk failed while it was read or formatted
};

// Reads the disk, formats it if it is empty, and registers the VFS "store"
// (not as the default) once the disk is a store. May be called again with
// another disk, or null to detach; no connection on the store may be open.
store_state store_attach(block_device *disk);

// The state of the last attach.
store_state store_current_state(void);

// One console line for a state.
const char *store_state_line(store_state state);
