# The userland seen from outside: the console reader on synthetic screens
# (no QEMU), then the real image typed at and read back.
qb_system_test(userland_console_reader test_userland_console.py)
qb_system_test(userland_session test_userland_session.py DEPENDS quillbase_iso)
qb_system_test(userland_video test_userland_video.py DEPENDS quillbase_iso)
