// The default VFS: each call goes to the unix VFS, and an I/O error that
// the C library gave as ENOMEM comes back as SQLITE_IOERR_NOMEM, which
// SQLite's pager and API answer as SQLITE_NOMEM.
#include "files_vfs.h"

#include <errno.h>
#include <string.h>

#include "sqlite3.h"

static sqlite3_vfs *unix_vfs;
static sqlite3_vfs files_vfs;

// An open file: ours in front, the unix VFS's right after it.
struct files_file {
    sqlite3_file base;
};

static sqlite3_file *inner(sqlite3_file *file)
{
    return (sqlite3_file *)((files_file *)file + 1);
}

// errno is cleared before each call, so a stale ENOMEM is never mistaken
// for this call's.
static int answer(int rc)
{
    if (rc != SQLITE_OK && (rc & 0xFF) != SQLITE_BUSY && errno == ENOMEM)
        return SQLITE_IOERR_NOMEM;
    return rc;
}

static int files_close(sqlite3_file *file)
{
    errno = 0;
    return answer(inner(file)->pMethods->xClose(inner(file)));
}

static int files_read(sqlite3_file *file, void *into, int amount, sqlite3_int64 offset)
{
    errno = 0;
    int rc = inner(file)->pMethods->xRead(inner(file), into, amount, offset);
    // A short read is no failure: SQLite fills the rest with zeros.
    return rc == SQLITE_IOERR_SHORT_READ ? rc : answer(rc);
}

static int files_write(sqlite3_file *file, const void *from, int amount, sqlite3_int64 offset)
{
    errno = 0;
    return answer(inner(file)->pMethods->xWrite(inner(file), from, amount, offset));
}

static int files_truncate(sqlite3_file *file, sqlite3_int64 size)
{
    errno = 0;
    return answer(inner(file)->pMethods->xTruncate(inner(file), size));
}

static int files_sync(sqlite3_file *file, int flags)
{
    errno = 0;
    return answer(inner(file)->pMethods->xSync(inner(file), flags));
}

static int files_file_size(sqlite3_file *file, sqlite3_int64 *size)
{
    errno = 0;
    return answer(inner(file)->pMethods->xFileSize(inner(file), size));
}

static int files_lock(sqlite3_file *file, int level)
{
    errno = 0;
    return answer(inner(file)->pMethods->xLock(inner(file), level));
}

static int files_unlock(sqlite3_file *file, int level)
{
    errno = 0;
    return answer(inner(file)->pMethods->xUnlock(inner(file), level));
}

static int files_check_reserved_lock(sqlite3_file *file, int *reserved)
{
    errno = 0;
    return answer(inner(file)->pMethods->xCheckReservedLock(inner(file), reserved));
}

static int files_file_control(sqlite3_file *file, int op, void *argument)
{
    return inner(file)->pMethods->xFileControl(inner(file), op, argument);
}

static int files_sector_size(sqlite3_file *file)
{
    return inner(file)->pMethods->xSectorSize(inner(file));
}

static int files_device_characteristics(sqlite3_file *file)
{
    return inner(file)->pMethods->xDeviceCharacteristics(inner(file));
}

// Version 1: the system has neither shared memory nor a write-ahead log,
// and SQLite maps no file into memory.
static const sqlite3_io_methods files_methods = {
    1,
    files_close,
    files_read,
    files_write,
    files_truncate,
    files_sync,
    files_file_size,
    files_lock,
    files_unlock,
    files_check_reserved_lock,
    files_file_control,
    files_sector_size,
    files_device_characteristics,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The unix VFS finds its locking style through its own pAppData, so its
// calls get the unix VFS itself.
static int files_open(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *out_flags)
{
    errno = 0;
    int rc = unix_vfs->xOpen(unix_vfs, name, inner(file), flags, out_flags);
    file->pMethods = rc == SQLITE_OK ? &files_methods : nullptr;
    return answer(rc);
}

static int files_delete(sqlite3_vfs *, const char *name, int sync_directory)
{
    errno = 0;
    return answer(unix_vfs->xDelete(unix_vfs, name, sync_directory));
}

static int files_access(sqlite3_vfs *, const char *name, int flags, int *result)
{
    errno = 0;
    return answer(unix_vfs->xAccess(unix_vfs, name, flags, result));
}

int files_vfs_install(void)
{
    if (unix_vfs == nullptr) {
        unix_vfs = sqlite3_vfs_find("unix");
        if (unix_vfs == nullptr)
            return SQLITE_ERROR;
        memcpy(&files_vfs, unix_vfs, sizeof files_vfs);
        files_vfs.iVersion = 3;
        files_vfs.zName = "files";
        files_vfs.szOsFile = (int)sizeof(files_file) + unix_vfs->szOsFile;
        files_vfs.pNext = nullptr;
        files_vfs.pAppData = nullptr;
        files_vfs.xOpen = files_open;
        files_vfs.xDelete = files_delete;
        files_vfs.xAccess = files_access;
    }
    return sqlite3_vfs_register(&files_vfs, 1);
}
