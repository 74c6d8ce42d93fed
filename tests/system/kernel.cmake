# The kernel core on the machine: images whose main chunk is a fixture that
# reports through port 0xE9.
quillbase_image(kernel_host MAIN_CHUNK ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/kernel_host.lua)
quillbase_image(kernel_syntax_error
  MAIN_CHUNK ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/kernel_syntax_error.lua)
quillbase_image(errno_after_interrupts
  MAIN_CHUNK ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/errno_after_interrupts.lua)
qb_system_test(kernel_host test_kernel_host.py)
qb_system_test(kernel_main_chunk test_kernel_main_chunk.py)
quillbase_image(kernel_disk MAIN_CHUNK ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/kernel_disk.lua)
qb_system_test(kernel_disk test_kernel_disk.py)
