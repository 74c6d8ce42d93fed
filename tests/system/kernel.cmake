# The kernel core on the machine: images whose main chunk is a fixture that
# reports through port 0xE9.
quillbase_image(kernel_host MAIN_CHUNK ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/kernel_host.lua)
quillbase_image(kernel_syntax_error
  MAIN_CHUNK ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/kernel_syntax_error.lua)
quillbase_image(errno_after_interrupts
  MAIN_CHUNK ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/errno_after_interrupts.lua)
# A fault on purpose: the binding's stand-in reads unmapped memory.
qb_unit(panic_binding SOURCES fixtures/panic_binding.cpp USES lua INCLUDES ${CMAKE_SOURCE_DIR}/boot)
qb_kernel_library(panic_binding panic_binding)
quillbase_image(panic_fault MAIN_CHUNK ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/panic_fault.lua
  LIBRARIES kernel_core kernel_serial panic_binding lfs_kernel store_kernel lua_kernel sqlite_kernel)
qb_system_test(kernel_host test_kernel_host.py)
qb_system_test(kernel_panic test_kernel_panic.py)
qb_system_test(kernel_sleep test_kernel_sleep.py)
qb_system_test(kernel_main_chunk test_kernel_main_chunk.py)
qb_system_test(kernel_file_calls test_kernel_file_calls.py)
qb_system_test(kernel_clock test_kernel_clock.py)
quillbase_image(kernel_disk MAIN_CHUNK ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/kernel_disk.lua)
qb_system_test(kernel_disk test_kernel_disk.py)
qb_system_test(kernel_store test_kernel_store.py)
