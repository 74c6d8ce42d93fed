# The userland seen from outside: the console reader on synthetic screens
# (no QEMU), then the real image typed at and read back.
qb_system_test(userland_console_reader test_userland_console.py)
qb_system_test(userland_session test_userland_session.py)
qb_system_test(userland_video test_userland_video.py)
qb_system_test(userland_serial_console test_userland_serial.py)
# Lua programs sent to the real image over the serial line: io and os against Debian's lua5.2,
# callbacks and coroutines under preemption, os.exit, cleared globals,
# database files and the heap they leave.
qb_system_test(userland_io_reference test_userland_io_reference.py)
qb_system_test(userland_programs test_userland_programs.py)
qb_system_test(userland_storage test_userland_storage.py)
# The SQLite binding on the kernel, compared with the host build's output.
qb_system_test(lib_lsqlite3 test_lib_lsqlite3.py)
# A database asked for the write-ahead log keeps the journal it can have.
qb_system_test(lib_sqlite_journal test_lib_sqlite_journal.py)
# The command line nothing typed can kill: Ctrl+C, type-ahead, error values,
# the loader, long commands.
qb_system_test(userland_command_line test_userland_command_line.py)
# The kernel's text road against Lua's, on a full console.
qb_system_test(userland_text test_userland_text.py)
qb_system_test(userland_preemption test_userland_preemption.py)
