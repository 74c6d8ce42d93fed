// The default SQLite VFS: SQLite's own unix VFS over the system's files,
// but for one answer. A file call that fails for want of memory (errno
// ENOMEM) is SQLite's "out of memory", not a "disk I/O error": the memory
// is the files' medium, and a program that frees some may go on.
#pragma once

// Registers the VFS "files" as SQLite's default; SQLITE_OK or SQLite's
// error code.
int files_vfs_install(void);
