# The userland seen from outside: the console reader on synthetic screens
# (no QEMU), then the real image typed at and read back.
qb_system_test(userland_console_reader test_userland_console.py)
qb_system_test(userland_session test_userland_session.py DEPENDS quillbase_iso)
qb_system_test(userland_serial_console test_userland_serial.py)
qb_system_test(userland_video test_userland_video.py DEPENDS quillbase_iso)
# Lua programs typed into the real image: io and os against Debian's lua5.2,
# callbacks and coroutines under preemption, os.exit, cleared globals,
# database files and the heap they leave.
qb_system_test(userland_io_reference test_userland_io_reference.py DEPENDS quillbase_iso)
qb_system_test(userland_programs test_userland_programs.py DEPENDS quillbase_iso)
qb_system_test(userland_storage test_userland_storage.py DEPENDS quillbase_iso)
