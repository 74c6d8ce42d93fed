# How everything in the kernel image is compiled and linked.
#
# Interrupts arrive on the interrupted code's stack, so no object may keep
# data below its stack pointer: everything is built without the red zone.
# There is no FS base (a null selector load clears it), so no stack
# protector, whose canary lives at %fs:0x28. Debian's gcc defaults to PIE and
# CET; the image is linked at a fixed address and needs neither.

set(QB_MUSL_DIR ${CMAKE_BINARY_DIR}/musl)
set(QB_MUSL_INCLUDE ${QB_MUSL_DIR}/include)
set(QB_MUSL_LIBC ${QB_MUSL_DIR}/lib/libc.a)

set(QB_KERNEL_COMMON_FLAGS
  -m64 -mno-red-zone -fno-pie -fno-pic -fno-stack-protector -fcf-protection=none
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-omit-frame-pointer
  -O2 -g)
# Hosted code (Lua, SQLite, the binding, the kernel) sees musl's headers only.
set(QB_KERNEL_C_FLAGS ${QB_KERNEL_COMMON_FLAGS} -nostdinc -isystem ${QB_MUSL_INCLUDE})
set(QB_KERNEL_CXX_FLAGS ${QB_KERNEL_C_FLAGS}
  -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-use-cxa-atexit)
# The interrupt path saves no x87/SSE state.
set(QB_GENERAL_REGS_ONLY_FLAGS -mgeneral-regs-only)

execute_process(COMMAND ${CMAKE_C_COMPILER} -print-libgcc-file-name
  OUTPUT_VARIABLE QB_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)

# Everything built against musl waits for its headers and library. port/
# makes this target depend on its musl build (a partial configure may skip
# port/, and then nothing here links).
add_custom_target(musl_ready)

# qb_kernel_library(name [FREESTANDING] sources...)
# A static library built for the kernel image: against musl's headers, or
# FREESTANDING (the boot layer) against the compiler's own headers only.
function(qb_kernel_library name)
  cmake_parse_arguments(LIB "FREESTANDING" "" "" ${ARGN})
  add_library(${name} STATIC ${LIB_UNPARSED_ARGUMENTS})
  if(LIB_FREESTANDING)
    set(c_flags ${QB_KERNEL_COMMON_FLAGS} -ffreestanding)
    set(cxx_flags ${c_flags} -std=c++20 -fno-exceptions -fno-rtti
      -fno-threadsafe-statics -fno-use-cxa-atexit)
  else()
    set(c_flags ${QB_KERNEL_C_FLAGS})
    set(cxx_flags ${QB_KERNEL_CXX_FLAGS})
    add_dependencies(${name} musl_ready)
  endif()
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:C>:${c_flags}>
    $<$<COMPILE_LANGUAGE:CXX>:${cxx_flags}>
    $<$<COMPILE_LANGUAGE:ASM>:${QB_KERNEL_COMMON_FLAGS}>)
endfunction()

qb_kernel_library(lua_kernel ${LUA_CORE_FILES})
target_include_directories(lua_kernel PUBLIC ${LUA_INCLUDE})
target_compile_definitions(lua_kernel PUBLIC ${LUA_DEFINES})
target_compile_options(lua_kernel PRIVATE -w)

qb_kernel_library(sqlite_kernel ${SQLITE_AMALGAMATION})
add_dependencies(sqlite_kernel sqlite_amalgamation)
target_include_directories(sqlite_kernel PUBLIC ${SQLITE_INCLUDE})
target_compile_definitions(sqlite_kernel PUBLIC ${SQLITE_DEFINES})
target_compile_options(sqlite_kernel PRIVATE -w)

# Turns a Lua source into a C byte array (exactly the file's bytes, no
# terminating zero) and a 32-bit length, kept in .data.
function(qb_embed_chunk out_var dir symbol file)
  set(out ${dir}/${symbol}.c)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# quillbase_image(NAME MAIN_CHUNK file [FONT_CHUNK file] [VIDEO WxH]
#                 [LIBRARIES targets...] [NO_LIBC])
# Links build/<NAME>.elf and makes build/<NAME>.iso. The shipped image embeds
# userland/; tests make images whose main chunk is a test file.
function(quillbase_image name)
  cmake_parse_arguments(IMG "NO_LIBC" "MAIN_CHUNK;FONT_CHUNK;VIDEO" "LIBRARIES" ${ARGN})
  if(NOT IMG_FONT_CHUNK)
    set(IMG_FONT_CHUNK ${CMAKE_SOURCE_DIR}/userland/font.lua)
  endif()
  if(NOT IMG_VIDEO)
    set(IMG_VIDEO 1024x768)
  endif()
  if(NOT IMG_LIBRARIES)
    set(IMG_LIBRARIES kernel_core kernel_serial lsqlite3_kernel lua_kernel sqlite_kernel)
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_chunks)
  qb_embed_chunk(main_c ${dir} quillbase_lua ${IMG_MAIN_CHUNK})
  qb_embed_chunk(font_c ${dir} font_lua ${IMG_FONT_CHUNK})
  add_executable(${name}.elf ${main_c} ${font_c} $<TARGET_OBJECTS:boot>)
  target_compile_options(${name}.elf PRIVATE ${QB_KERNEL_COMMON_FLAGS})
  set_target_properties(${name}.elf PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/boot/linker.ld)
  target_link_options(${name}.elf PRIVATE
    -nostdlib -static -no-pie -Wl,--no-dynamic-linker -Wl,-T,${CMAKE_SOURCE_DIR}/boot/linker.ld
    -Wl,-z,max-page-size=0x1000 -Wl,--build-id=none -Wl,-z,noexecstack
    -Wl,--no-warn-rwx-segments)
  if(IMG_NO_LIBC)
    set(libc "")
  else()
    set(libc ${QB_MUSL_LIBC})
    add_dependencies(${name}.elf musl_ready)
  endif()
  target_link_libraries(${name}.elf PRIVATE
    -Wl,--start-group ${IMG_LIBRARIES} ${libc} ${QB_LIBGCC} -Wl,--end-group)
  set(iso ${CMAKE_BINARY_DIR}/${name}.iso)
  add_custom_command(OUTPUT ${iso}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/make-iso.sh ${CMAKE_BINARY_DIR}/${name}.elf ${iso} ${IMG_VIDEO}
    DEPENDS ${name}.elf ${CMAKE_SOURCE_DIR}/tools/make-iso.sh)
  add_custom_target(${name}_iso ALL DEPENDS ${iso})
endfunction()
