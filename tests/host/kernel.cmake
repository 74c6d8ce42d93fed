# Host tests of the kernel core: the kernel's own sources built for this
# machine against fake_machine.cpp, a real Lua state (lua_host) and SQLite
# (sqlite_host).
set(QB_KERNEL_DIR ${CMAKE_SOURCE_DIR}/kernel)
set(QB_KERNEL_HOST_SOURCES
  ${QB_KERNEL_DIR}/boot_info.cpp ${QB_KERNEL_DIR}/framebuffer.cpp ${QB_KERNEL_DIR}/host.cpp
  ${QB_KERNEL_DIR}/loader.cpp ${QB_KERNEL_DIR}/main.cpp ${QB_KERNEL_DIR}/serial.cpp
  ${QB_KERNEL_DIR}/syscall.cpp)

add_library(kernel_host STATIC ${QB_KERNEL_HOST_SOURCES})
target_include_directories(kernel_host PUBLIC
  ${QB_KERNEL_DIR} ${CMAKE_SOURCE_DIR}/boot ${CMAKE_SOURCE_DIR}/lib)
target_compile_features(kernel_host PUBLIC cxx_std_20)
target_compile_options(kernel_host PRIVATE -Wall -Wextra)
target_link_libraries(kernel_host PUBLIC lua_host sqlite_host)
# The test runner brings its own main.
set_source_files_properties(${QB_KERNEL_DIR}/main.cpp PROPERTIES COMPILE_DEFINITIONS main=kernel_main)

if(TARGET lsqlite3_host)
  set(QB_KERNEL_BINDING lsqlite3_host)
else()
  add_library(kernel_lsqlite3_stub STATIC ${CMAKE_CURRENT_SOURCE_DIR}/kernel_lsqlite3_stub.cpp)
  target_link_libraries(kernel_lsqlite3_stub PRIVATE kernel_host)
  set(QB_KERNEL_BINDING kernel_lsqlite3_stub)
endif()

function(qb_kernel_host_test name)
  add_executable(${name} ${ARGN}
    ${CMAKE_CURRENT_SOURCE_DIR}/kernel_support.cpp ${CMAKE_CURRENT_SOURCE_DIR}/boot_info_builder.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/fake_machine.cpp)
  target_link_libraries(${name} PRIVATE kernel_host ${QB_KERNEL_BINDING} GTest::gtest_main)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  gtest_discover_tests(${name})
endfunction()

qb_kernel_host_test(kernel_test
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_boot_info_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_framebuffer_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_host_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_loader_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_main_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_bridge_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/kernel_serial_test.cpp)
# SQLite takes its heap only before it first initialises: a process of its own.
qb_kernel_host_test(kernel_heap_test ${CMAKE_CURRENT_SOURCE_DIR}/kernel_heap_test.cpp)

# The boot-information walk under libFuzzer, with AddressSanitizer watching
# every read. Built by clang directly: the rest of the tree may use gcc.
find_program(QB_CLANGXX clang++ REQUIRED)
set(QB_FUZZ_BOOT_INFO ${CMAKE_CURRENT_BINARY_DIR}/fuzz_boot_info)
set(QB_FUZZ_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_boot_info.cpp
  ${QB_KERNEL_DIR}/boot_info.cpp ${CMAKE_CURRENT_SOURCE_DIR}/fake_machine.cpp)
add_custom_command(OUTPUT ${QB_FUZZ_BOOT_INFO}
  COMMAND ${QB_CLANGXX} -std=c++20 -g -O1
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
    -I${QB_KERNEL_DIR} -I${CMAKE_SOURCE_DIR}/boot -I${CMAKE_CURRENT_SOURCE_DIR}
    ${QB_FUZZ_SOURCES} -o ${QB_FUZZ_BOOT_INFO}
  DEPENDS ${QB_FUZZ_SOURCES} ${QB_KERNEL_DIR}/boot_info.h ${CMAKE_CURRENT_SOURCE_DIR}/fake_machine.h
  COMMENT "Building the boot-information fuzz target")
add_custom_target(fuzz_boot_info ALL DEPENDS ${QB_FUZZ_BOOT_INFO})
add_test(NAME kernel_fuzz_boot_info
  COMMAND ${QB_FUZZ_BOOT_INFO} -max_total_time=20 -max_len=4096 -rss_limit_mb=1024
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
