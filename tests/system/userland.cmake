# The userland seen from outside: the console reader on synthetic screens
# (no QEMU), then the real image typed at and read back.
qb_system_test(userland_console_reader test_userland_console.py)
qb_system_test(userland_session test_userland_session.py)
qb_system_test(userland_video test_userland_video.py)
qb_system_test(userland_serial_console test_userland_serial.py)
# The command line's answers over the serial line: banner, early bytes, prompt,
# values, chunks over several lines, exact line ends, make run's terminal.
qb_system_test(userland_command_line_answers test_command_line_answers.py)
# Lua programs sent to the real image over the serial line: io and os against Debian's lua5.2,
# callbacks and coroutines under preemption, os.exit, cleared globals,
# database files and the heap they leave.
qb_system_test(userland_io_reference test_userland_io_reference.py)
# lfs on a file against Debian's lua-filesystem, and modules and programs
# read from the files.
qb_system_test(userland_lfs test_userland_lfs.py)
qb_system_test(userland_programs test_userland_programs.py)
qb_system_test(userland_storage test_userland_storage.py)
# os.exit through SQLite callbacks, pcall'd callbacks and xpcall handlers,
# and finalizers that exit or raise.
qb_system_test(userland_exit test_userland_exit.py)
# The SQLite binding on the kernel, compared with the host build's output.
qb_system_test(lib_lsqlite3 test_lib_lsqlite3.py)
# A database asked for the write-ahead log keeps the journal it can have.
qb_system_test(lib_sqlite_journal test_lib_sqlite_journal.py)
# A file write that finds no memory is SQLite's "out of memory".
qb_system_test(lib_sqlite_out_of_memory test_lib_sqlite_out_of_memory.py)
# The command line nothing typed can kill: Ctrl+C, type-ahead, error values,
# the loader, long commands.
qb_system_test(userland_command_line test_userland_command_line.py)
# The command line's keys: Shift, Caps Lock, the keypad, the extended keys,
# history and completion on the keyboard, escape sequences on the serial line.
qb_system_test(userland_command_line_keys test_command_line_keys.py)
# The kernel's text road against Lua's, on a full console.
qb_system_test(userland_text test_userland_text.py)
# Commands that once took the console down, each on a fresh boot, and the
# console answering after each.
qb_system_test(userland_survival test_survival.py)
# Preemption only when needed: Ctrl+C still stops a loop, at top level and
# in a coroutine, and keys typed during a long command arrive in order.
qb_system_test(userland_preemption test_userland_preemption.py)
# Files on the disk: directories, a module and a database across a reboot on
# virtio and IDE, and a full disk.
qb_system_test(userland_disk_files test_userland_disk_files.py)
# Programs from the disk: /init.lua and /lib's modules put by quillbase-disk,
# an init that loops, raises, does not compile or exits, each on a fresh boot.
qb_system_test(userland_init_from_disk test_userland_init_from_disk.py)
