# make bench: the bench image, whose main chunk is the bench chunk, and
# bench_host, the same kernel, Lua, SQLite and binding units built for this
# machine with the kernel image's code generation and run under callgrind.
# Neither is part of the default build.

if(NOT TARGET kernel_core OR NOT TARGET lsqlite3_kernel OR NOT TARGET boot_info_builder_host)
  return()
endif()

set(QB_BENCH_DIR ${CMAKE_SOURCE_DIR}/tools/bench)
set(QB_BENCH_OUT ${CMAKE_BINARY_DIR}/bench)

# The bench chunk carries the main chunk's source, which it runs itself.
set(QB_BENCH_CHUNK ${QB_BENCH_OUT}/bench.lua)
add_custom_command(OUTPUT ${QB_BENCH_CHUNK}
  COMMAND ${CMAKE_COMMAND} -DUSERLAND=${QB_USERLAND_MAIN_CHUNK}
          -DBENCH=${QB_BENCH_DIR}/bench.lua -DOUT=${QB_BENCH_CHUNK}
          -P ${QB_BENCH_DIR}/compose.cmake
  DEPENDS ${QB_USERLAND_MAIN_CHUNK} ${QB_BENCH_DIR}/bench.lua
          ${QB_BENCH_DIR}/compose.cmake)

quillbase_image(bench MAIN_CHUNK ${QB_BENCH_CHUNK})
set_target_properties(bench.elf bench_iso PROPERTIES EXCLUDE_FROM_ALL TRUE)

qb_bench_library(lua_bench lua)
qb_bench_library(sqlite_bench sqlite)
qb_bench_library(lsqlite3_bench lsqlite3)
qb_bench_library(lfs_bench lfs)
qb_bench_library(store_bench store)
qb_bench_library(serial_bench serial)
qb_bench_library(panic_bench panic)
# host_machine.cpp brings main, which calls the kernel's.
qb_bench_library(kernel_bench kernel OPTIONS -Dmain=kernel_main)
qb_bench_library(boot_info_builder_bench boot_info_builder)

# The bench chunk, as in the bench image, with the userland's modules.
qb_embed_chunks(bench_chunks_c ${QB_BENCH_OUT}/host_chunks
  MAIN_CHUNK ${QB_BENCH_CHUNK} MODULES ${QB_USERLAND_MODULES})

add_executable(bench_host EXCLUDE_FROM_ALL
  ${QB_BENCH_DIR}/host_machine.cpp ${CMAKE_SOURCE_DIR}/tests/host/machine_state.cpp
  ${bench_chunks_c})
qb_kind_options(bench_host BENCH)
target_link_options(bench_host PRIVATE -no-pie)
target_link_libraries(bench_host PRIVATE
  kernel_bench lsqlite3_bench lfs_bench boot_info_builder_bench lua_bench sqlite_bench)
set_target_properties(bench_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QB_BENCH_OUT})

add_custom_target(bench_programs DEPENDS bench_iso bench_host)
