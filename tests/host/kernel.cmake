# Host tests of the kernel core: the kernel's own sources built for this
# machine against fake_machine.cpp and machine_state.cpp, a real Lua state
# (lua_host) and SQLite (sqlite_host).
set(QB_KERNEL_DIR ${CMAKE_SOURCE_DIR}/kernel)
qb_host_library(serial_host serial)
qb_host_library(panic_host panic)
# The test runner brings its own main.
qb_host_library(kernel_host kernel OPTIONS -Dmain=kernel_main)

# The boot information that the tests and the bench hand to the kernel.
qb_unit(boot_info_builder SOURCES boot_info_builder.cpp
  INCLUDES . ${QB_KERNEL_DIR} ${CMAKE_SOURCE_DIR}/boot)
qb_host_library(boot_info_builder_host boot_info_builder)

if(TARGET lsqlite3_host)
  set(QB_KERNEL_BINDING lsqlite3_host)
else()
  add_library(kernel_lsqlite3_stub STATIC ${CMAKE_CURRENT_SOURCE_DIR}/kernel_lsqlite3_stub.cpp)
  target_link_libraries(kernel_lsqlite3_stub PRIVATE kernel_host)
  set(QB_KERNEL_BINDING kernel_lsqlite3_stub)
endif()

function(qb_kernel_host_test name)
  add_executable(${name} ${ARGN}
    ${CMAKE_CURRENT_SOURCE_DIR}/kernel_support.cpp ${CMAKE_CURRENT_SOURCE_DIR}/fake_machine.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/machine_state.cpp)
  target_link_libraries(${name} PRIVATE
    kernel_host boot_info_builder_host ${QB_KERNEL_BINDING} lfs_host GTest::gtest_main)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  gtest_discover_tests(${name})
endfunction()

set(QB_BOOT_INFO_CASES ${CMAKE_CURRENT_SOURCE_DIR}/boot_info_cases.cpp)
set_source_files_properties(${QB_BOOT_INFO_CASES} PROPERTIES
  COMPILE_DEFINITIONS QB_HOST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")

qb_kernel_host_test(kernel_test
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_boot_info_test.cpp ${QB_BOOT_INFO_CASES}
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_framebuffer_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_host_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_loader_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_main_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_bridge_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_clock_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_text_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_serial_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_panic_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_sleep_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_panic_screen_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/boot_keyboard_test.cpp ${CMAKE_SOURCE_DIR}/boot/keyboard.cpp)
# The text test reads the userland's sources as they are.
target_compile_definitions(kernel_test PRIVATE QB_USERLAND_DIR="${CMAKE_SOURCE_DIR}/userland")
# SQLite takes its heap only before it first initialises: a process of its own.
qb_kernel_host_test(kernel_heap_test ${CMAKE_CURRENT_SOURCE_DIR}/kernel_heap_test.cpp)

# The block drivers take their memory from the fake heap, which SQLite
# must get before anything allocates through it: a process of their own.
qb_kernel_host_test(kernel_block_test ${CMAKE_CURRENT_SOURCE_DIR}/kernel_block_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fake_disks.cpp)

# The boot-information walk under libFuzzer, with AddressSanitizer watching
# every read. Built by clang directly: the rest of the tree may use gcc.
find_program(QB_CLANGXX clang++ REQUIRED)
set(QB_FUZZ_BOOT_INFO ${CMAKE_CURRENT_BINARY_DIR}/fuzz_boot_info)
set(QB_FUZZ_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_boot_info.cpp
  ${QB_KERNEL_DIR}/boot_info.cpp ${CMAKE_CURRENT_SOURCE_DIR}/fake_machine.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/machine_state.cpp)
add_custom_command(OUTPUT ${QB_FUZZ_BOOT_INFO}
  COMMAND ${QB_CLANGXX} -std=c++20 -g -O1
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
    -I${QB_KERNEL_DIR} -I${CMAKE_SOURCE_DIR}/boot -I${CMAKE_CURRENT_SOURCE_DIR}
    ${QB_FUZZ_SOURCES} -o ${QB_FUZZ_BOOT_INFO}
  DEPENDS ${QB_FUZZ_SOURCES} ${QB_KERNEL_DIR}/boot_info.h ${QB_KERNEL_DIR}/rtc.h
    ${CMAKE_CURRENT_SOURCE_DIR}/fake_machine.h
    ${CMAKE_SOURCE_DIR}/boot/multiboot2.h ${CMAKE_SOURCE_DIR}/boot/machine.h
  COMMENT "Building the boot-information fuzz target")
# Seeded with the walk cases, the real GRUB information among them; what a
# run finds beyond them gathers in fuzz_boot_info_corpus for the next.
add_executable(fuzz_boot_info_seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_boot_info_seeds.cpp
  ${QB_BOOT_INFO_CASES})
target_link_libraries(fuzz_boot_info_seeds PRIVATE boot_info_builder_host)
target_compile_features(fuzz_boot_info_seeds PRIVATE cxx_std_20)
set(QB_FUZZ_SEEDS ${CMAKE_CURRENT_BINARY_DIR}/fuzz_boot_info_seed_corpus)
set(QB_FUZZ_CORPUS ${CMAKE_CURRENT_BINARY_DIR}/fuzz_boot_info_corpus)
add_custom_command(OUTPUT ${QB_FUZZ_SEEDS}.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QB_FUZZ_SEEDS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QB_FUZZ_SEEDS} ${QB_FUZZ_CORPUS}
  COMMAND fuzz_boot_info_seeds ${QB_FUZZ_SEEDS}
  COMMAND ${CMAKE_COMMAND} -E touch ${QB_FUZZ_SEEDS}.stamp
  DEPENDS fuzz_boot_info_seeds ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/boot_info_grub_qemu.bin
    ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/boot_info_grub_ovmf.bin
  COMMENT "Writing the boot-information fuzz seeds")
add_custom_target(fuzz_boot_info ALL DEPENDS ${QB_FUZZ_BOOT_INFO} ${QB_FUZZ_SEEDS}.stamp)
add_test(NAME kernel_fuzz_boot_info
  COMMAND ${QB_FUZZ_BOOT_INFO} -max_total_time=20 -max_len=4096 -rss_limit_mb=1024
    ${QB_FUZZ_CORPUS} ${QB_FUZZ_SEEDS}
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
