# How the kernel image is linked, and the images the tree makes. The flags
# that every object in an image is compiled with are in units.cmake.

set(QB_MUSL_LIBC ${QB_MUSL_DIR}/lib/libc.a)

execute_process(COMMAND ${CMAKE_C_COMPILER} -print-libgcc-file-name
  OUTPUT_VARIABLE QB_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)

# The userland's Lua sources, declared once: every userland/NAME.lua is
# embedded as the module NAME, but for quillbase.lua, the main chunk, which
# is embedded under its own name. A file dropped into userland/ is found by
# the next build.
set(QB_USERLAND_MAIN_CHUNK ${CMAKE_SOURCE_DIR}/userland/quillbase.lua)
get_filename_component(QB_MAIN_CHUNK_NAME ${QB_USERLAND_MAIN_CHUNK} NAME_WLE)
file(GLOB QB_USERLAND_MODULES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/userland/*.lua)
list(REMOVE_ITEM QB_USERLAND_MODULES ${QB_USERLAND_MAIN_CHUNK})

# qb_embed_chunks(out_var dir MAIN_CHUNK file [MODULES files...])
# Sets out_var to a C source, made in dir by embed.cmake, that holds the
# table embedded_chunks (kernel/embedded_chunks.h): the modules, then the
# main chunk under the userland main chunk's name. The list of files is
# written at configure time and rewritten only when it changes, so a module
# taken away remakes the table as one added does.
function(qb_embed_chunks out_var dir)
  cmake_parse_arguments(EMBED "" "MAIN_CHUNK" "MODULES" ${ARGN})
  set(chunks ${dir}/chunks.cmake)
  set(out ${dir}/embedded_chunks.c)
  file(CONFIGURE OUTPUT ${chunks} @ONLY CONTENT [=[
set(MAIN_NAME "@QB_MAIN_CHUNK_NAME@")
set(MAIN_CHUNK "@EMBED_MAIN_CHUNK@")
set(MODULES "@EMBED_MODULES@")
]=])
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DCHUNKS=${chunks} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${chunks} ${EMBED_MAIN_CHUNK} ${EMBED_MODULES} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# quillbase_image(NAME MAIN_CHUNK file [NO_MODULES] [VIDEO WxH]
#                 [LIBRARIES targets...] [NO_LIBC])
# Links build/<NAME>.elf and makes build/<NAME>.iso. The shipped image embeds
# userland/; tests make images whose main chunk is a test file, beside the
# userland's modules. NO_MODULES leaves those out, for an image that runs
# no Lua.
function(quillbase_image name)
  cmake_parse_arguments(IMG "NO_LIBC;NO_MODULES" "MAIN_CHUNK;VIDEO" "LIBRARIES" ${ARGN})
  set(modules ${QB_USERLAND_MODULES})
  if(IMG_NO_MODULES)
    set(modules "")
  endif()
  if(NOT IMG_VIDEO)
    set(IMG_VIDEO 1024x768)
  endif()
  if(NOT IMG_LIBRARIES)
    set(IMG_LIBRARIES kernel_core kernel_serial lsqlite3_kernel lfs_kernel store_kernel
      lua_kernel sqlite_kernel)
  endif()
  qb_embed_chunks(chunks_c ${CMAKE_CURRENT_BINARY_DIR}/${name}_chunks
    MAIN_CHUNK ${IMG_MAIN_CHUNK} MODULES ${modules})
  # Linked twice: first with an empty symbol table, then with the table of
  # the first link's code, which the panic names its addresses by.
  set(symbols_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_symbols)
  set(no_symbols ${symbols_dir}/none.cpp)
  set(symbols ${symbols_dir}/symbols.cpp)
  set(symbol_tool ${CMAKE_SOURCE_DIR}/tools/symbol-table.py)
  add_custom_command(OUTPUT ${no_symbols}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${symbols_dir}
    COMMAND python3 ${symbol_tool} ${no_symbols}
    DEPENDS ${symbol_tool} VERBATIM)
  add_custom_command(OUTPUT ${symbols}
    COMMAND python3 ${symbol_tool} ${symbols} ${CMAKE_BINARY_DIR}/${name}.unnamed.elf
    DEPENDS ${name}.unnamed.elf ${symbol_tool} VERBATIM)
  foreach(stage unnamed.elf elf)
    set(elf ${name}.${stage})
    if(stage STREQUAL "elf")
      set(table ${symbols})
    else()
      set(table ${no_symbols})
    endif()
    add_executable(${elf} ${chunks_c} ${table} $<TARGET_OBJECTS:boot>)
    qb_kind_options(${elf} FREESTANDING)
    target_include_directories(${elf} PRIVATE ${CMAKE_SOURCE_DIR}/kernel)
    set_target_properties(${elf} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
      LINK_DEPENDS ${CMAKE_SOURCE_DIR}/boot/linker.ld)
    target_link_options(${elf} PRIVATE
      -nostdlib -static -no-pie -Wl,--no-dynamic-linker -Wl,-T,${CMAKE_SOURCE_DIR}/boot/linker.ld
      -Wl,-z,max-page-size=0x1000 -Wl,--build-id=none -Wl,-z,noexecstack
      -Wl,--no-warn-rwx-segments)
    if(IMG_NO_LIBC)
      set(libc "")
    else()
      set(libc ${QB_MUSL_LIBC})
      add_dependencies(${elf} musl_ready)
    endif()
    target_link_libraries(${elf} PRIVATE
      -Wl,--start-group ${IMG_LIBRARIES} kernel_panic ${libc} ${QB_LIBGCC} -Wl,--end-group)
  endforeach()
  set_target_properties(${name}.unnamed.elf PROPERTIES EXCLUDE_FROM_ALL TRUE)
  add_custom_command(TARGET ${name}.elf POST_BUILD
    COMMAND python3 ${symbol_tool} --check ${CMAKE_BINARY_DIR}/${name}.unnamed.elf
      $<TARGET_FILE:${name}.elf>
    VERBATIM)
  set(iso ${CMAKE_BINARY_DIR}/${name}.iso)
  add_custom_command(OUTPUT ${iso}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/make-iso.sh ${CMAKE_BINARY_DIR}/${name}.elf ${iso} ${IMG_VIDEO}
    DEPENDS ${name}.elf ${CMAKE_SOURCE_DIR}/tools/make-iso.sh)
  add_custom_target(${name}_iso ALL DEPENDS ${iso})
endfunction()
