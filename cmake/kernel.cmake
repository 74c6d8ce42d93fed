# How the kernel image is linked, and the images the tree makes. The flags
# that every object in an image is compiled with are in units.cmake.

set(QB_MUSL_LIBC ${QB_MUSL_DIR}/lib/libc.a)

execute_process(COMMAND ${CMAKE_C_COMPILER} -print-libgcc-file-name
  OUTPUT_VARIABLE QB_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)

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
