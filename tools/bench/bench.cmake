# make bench: the bench image, whose main chunk is the bench chunk, and
# bench_host, the same kernel, Lua, SQLite and binding sources built for this
# machine with the kernel image's code-generation flags and run under
# callgrind. Neither is part of the default build.

if(NOT TARGET kernel_core OR NOT TARGET lsqlite3_kernel)
  return()
endif()

set(QB_BENCH_DIR ${CMAKE_SOURCE_DIR}/tools/bench)
set(QB_BENCH_OUT ${CMAKE_BINARY_DIR}/bench)

# The bench chunk carries the main chunk's source, which it runs itself.
set(QB_BENCH_CHUNK ${QB_BENCH_OUT}/bench.lua)
add_custom_command(OUTPUT ${QB_BENCH_CHUNK}
  COMMAND ${CMAKE_COMMAND} -DUSERLAND=${CMAKE_SOURCE_DIR}/userland/quillbase.lua
          -DBENCH=${QB_BENCH_DIR}/bench.lua -DOUT=${QB_BENCH_CHUNK}
          -P ${QB_BENCH_DIR}/compose.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/userland/quillbase.lua ${QB_BENCH_DIR}/bench.lua
          ${QB_BENCH_DIR}/compose.cmake)

quillbase_image(bench MAIN_CHUNK ${QB_BENCH_CHUNK})
set_target_properties(bench.elf bench_iso PROPERTIES EXCLUDE_FROM_ALL TRUE)

# The host build: the kernel's flags, minus what only a kernel needs (the
# musl headers, freestanding C++), plus this machine's C library.
set(QB_BENCH_C_FLAGS ${QB_KERNEL_COMMON_FLAGS})
set(QB_BENCH_CXX_FLAGS ${QB_KERNEL_COMMON_FLAGS}
  -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)

add_library(bench_lua_host STATIC EXCLUDE_FROM_ALL ${LUA_CORE_FILES})
target_include_directories(bench_lua_host PUBLIC ${LUA_INCLUDE})
target_compile_definitions(bench_lua_host PUBLIC ${LUA_DEFINES})
target_compile_options(bench_lua_host PRIVATE ${QB_BENCH_C_FLAGS} -w)

add_library(bench_sqlite_host STATIC EXCLUDE_FROM_ALL ${SQLITE_AMALGAMATION})
add_dependencies(bench_sqlite_host sqlite_amalgamation)
target_include_directories(bench_sqlite_host PUBLIC ${SQLITE_INCLUDE})
target_compile_definitions(bench_sqlite_host PUBLIC ${SQLITE_DEFINES})
target_compile_options(bench_sqlite_host PRIVATE ${QB_BENCH_C_FLAGS} -w)

set(QB_BENCH_HOST_CHUNKS ${QB_BENCH_OUT}/host_chunks)
qb_embed_chunk(bench_main_c ${QB_BENCH_HOST_CHUNKS} quillbase_lua ${QB_BENCH_CHUNK})
qb_embed_chunk(bench_font_c ${QB_BENCH_HOST_CHUNKS} font_lua ${CMAKE_SOURCE_DIR}/userland/font.lua)

set(QB_KERNEL_DIR ${CMAKE_SOURCE_DIR}/kernel)
add_executable(bench_host EXCLUDE_FROM_ALL
  ${QB_KERNEL_DIR}/boot_info.cpp ${QB_KERNEL_DIR}/framebuffer.cpp ${QB_KERNEL_DIR}/host.cpp
  ${QB_KERNEL_DIR}/loader.cpp ${QB_KERNEL_DIR}/main.cpp ${QB_KERNEL_DIR}/serial.cpp
  ${CMAKE_SOURCE_DIR}/lib/lsqlite3.cpp
  ${QB_BENCH_DIR}/host_machine.cpp ${CMAKE_SOURCE_DIR}/tests/host/boot_info_builder.cpp
  ${bench_main_c} ${bench_font_c})
# host_machine.cpp brings main, which calls the kernel's.
set_source_files_properties(${QB_KERNEL_DIR}/main.cpp PROPERTIES COMPILE_DEFINITIONS main=kernel_main)
target_include_directories(bench_host PRIVATE
  ${QB_KERNEL_DIR} ${CMAKE_SOURCE_DIR}/boot ${CMAKE_SOURCE_DIR}/lib ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_options(bench_host PRIVATE
  $<$<COMPILE_LANGUAGE:C>:${QB_BENCH_C_FLAGS}>
  $<$<COMPILE_LANGUAGE:CXX>:${QB_BENCH_CXX_FLAGS}>)
target_link_options(bench_host PRIVATE -no-pie)
target_link_libraries(bench_host PRIVATE bench_lua_host bench_sqlite_host m)
set_target_properties(bench_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QB_BENCH_OUT})

add_custom_target(bench_programs DEPENDS bench_iso bench_host)
