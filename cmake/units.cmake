# Build units: each library of the tree is declared once, with its sources,
# include directories and definitions, by qb_unit. One function per kind of
# target then builds a declared unit as a library of that kind:
#
#   qb_kernel_library  for the kernel image: the image's code generation,
#                      against musl's headers (or FREESTANDING, the
#                      compiler's own headers only);
#   qb_host_library    for the host tests: this machine's compiler defaults
#                      and C library;
#   qb_bench_library   for the host benchmark: the image's code generation,
#                      on this machine's C library.
#
# Adding a source to a unit is one line in its qb_unit call.

# Interrupts arrive on the interrupted code's stack, so no object may keep
# data below its stack pointer: everything is built without the red zone.
# There is no FS base (a null selector load clears it), so no stack
# protector, whose canary lives at %fs:0x28. Debian's gcc defaults to PIE and
# CET; the image is linked at a fixed address and needs neither.
set(QB_KERNEL_COMMON_FLAGS
  -m64 -mno-red-zone -fno-pie -fno-pic -fno-stack-protector -fcf-protection=none
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-omit-frame-pointer
  -O2 -g)
# C++ without the parts of the language that need a runtime the kernel lacks.
set(QB_CXX_DIALECT_FLAGS
  -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
# Hosted code (Lua, SQLite, the binding, the kernel) sees musl's headers only.
set(QB_MUSL_DIR ${CMAKE_BINARY_DIR}/musl)
set(QB_MUSL_HEADER_FLAGS -nostdinc -isystem ${QB_MUSL_DIR}/include)
# The interrupt path saves no x87/SSE state.
set(QB_GENERAL_REGS_ONLY_FLAGS -mgeneral-regs-only)

# Everything built against musl waits for its headers and library. port/
# makes this target depend on its musl build (a partial configure may skip
# port/, and then nothing here links).
add_custom_target(musl_ready)

# qb_unit(name SOURCES files... [INCLUDES dirs...] [DEFINES definitions...]
#         [USES units...] [GENERATED targets...] [HOSTED_LIBRARIES libs...]
#         [THIRD_PARTY])
# INCLUDES and DEFINES are the unit's own and pass on to whatever builds
# with it; USES names the units whose headers it includes; GENERATED the
# targets that make its generated sources; HOSTED_LIBRARIES what a build on
# this machine's C library links besides. THIRD_PARTY code is built without
# warnings, our own with -Wall -Wextra.
set(QB_UNIT_LISTS SOURCES INCLUDES DEFINES USES GENERATED HOSTED_LIBRARIES)
function(qb_unit name)
  cmake_parse_arguments(UNIT "THIRD_PARTY" "" "${QB_UNIT_LISTS}" ${ARGN})
  list(TRANSFORM UNIT_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  list(TRANSFORM UNIT_INCLUDES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  foreach(field THIRD_PARTY ${QB_UNIT_LISTS})
    set_property(GLOBAL PROPERTY QB_UNIT_${name}_${field} "${UNIT_${field}}")
  endforeach()
endfunction()

# Compile options of a kind of target, by language: KERNEL, FREESTANDING,
# HOST or BENCH. Also for executables that are built beside the units.
function(qb_kind_options target kind)
  if(kind STREQUAL "KERNEL")
    set(c_flags ${QB_KERNEL_COMMON_FLAGS} ${QB_MUSL_HEADER_FLAGS})
    set(cxx_flags ${c_flags} -ffreestanding ${QB_CXX_DIALECT_FLAGS})
  elseif(kind STREQUAL "FREESTANDING")
    set(c_flags ${QB_KERNEL_COMMON_FLAGS} -ffreestanding)
    set(cxx_flags ${c_flags} ${QB_CXX_DIALECT_FLAGS})
  elseif(kind STREQUAL "BENCH")
    set(c_flags ${QB_KERNEL_COMMON_FLAGS})
    set(cxx_flags ${c_flags} ${QB_CXX_DIALECT_FLAGS})
  elseif(kind STREQUAL "HOST")
    set(c_flags "")
    set(cxx_flags -fno-exceptions -fno-rtti)
    target_compile_features(${target} PUBLIC cxx_std_20)
  else()
    message(FATAL_ERROR "qb_kind_options: no kind ${kind}")
  endif()
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:C>:${c_flags}>
    $<$<COMPILE_LANGUAGE:CXX>:${cxx_flags}>
    $<$<COMPILE_LANGUAGE:ASM>:${QB_KERNEL_COMMON_FLAGS}>)
endfunction()

# The library `target` of kind `kind` from unit `unit`. The units it USES
# must have been built for the same kind already: host and bench libraries
# link them; kernel libraries take only their headers and definitions,
# since the image links every kernel library in one group.
function(qb_unit_library target unit kind)
  cmake_parse_arguments(LIB "OBJECT;EXCLUDE_FROM_ALL" "" "OPTIONS" ${ARGN})
  foreach(field THIRD_PARTY ${QB_UNIT_LISTS})
    get_property(${field} GLOBAL PROPERTY QB_UNIT_${unit}_${field})
  endforeach()
  if(NOT SOURCES)
    message(FATAL_ERROR "${target}: no unit ${unit} declared")
  endif()
  set(type STATIC)
  if(LIB_OBJECT)
    set(type OBJECT)
  endif()
  set(exclude "")
  if(LIB_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  add_library(${target} ${type} ${exclude} ${SOURCES})
  target_include_directories(${target} PUBLIC ${INCLUDES})
  target_compile_definitions(${target} PUBLIC ${DEFINES})
  set(link_kind ${kind})
  if(kind STREQUAL "FREESTANDING")
    set(link_kind KERNEL)
  endif()
  foreach(used ${USES})
    get_property(used_target GLOBAL PROPERTY QB_UNIT_${used}_${link_kind}_TARGET)
    if(NOT used_target)
      message(FATAL_ERROR "${target}: unit ${used} has no ${link_kind} library yet")
    endif()
    if(link_kind STREQUAL "KERNEL")
      target_include_directories(${target} PUBLIC
        $<TARGET_PROPERTY:${used_target},INTERFACE_INCLUDE_DIRECTORIES>)
      target_compile_definitions(${target} PUBLIC
        $<TARGET_PROPERTY:${used_target},INTERFACE_COMPILE_DEFINITIONS>)
      # Its headers may be generated; its code is not needed until the image links.
      get_property(used_generated GLOBAL PROPERTY QB_UNIT_${used}_GENERATED)
      if(used_generated)
        add_dependencies(${target} ${used_generated})
      endif()
    else()
      target_link_libraries(${target} PUBLIC ${used_target})
    endif()
  endforeach()
  if(NOT link_kind STREQUAL "KERNEL")
    target_link_libraries(${target} PUBLIC ${HOSTED_LIBRARIES})
  endif()
  if(GENERATED)
    add_dependencies(${target} ${GENERATED})
  endif()
  if(THIRD_PARTY)
    target_compile_options(${target} PRIVATE -w)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  endif()
  qb_kind_options(${target} ${kind})
  target_compile_options(${target} PRIVATE ${LIB_OPTIONS})
  set_property(GLOBAL PROPERTY QB_UNIT_${unit}_${link_kind}_TARGET ${target})
endfunction()

# qb_kernel_library(target unit [FREESTANDING] [OBJECT] [OPTIONS flags...])
function(qb_kernel_library target unit)
  cmake_parse_arguments(LIB "FREESTANDING" "" "" ${ARGN})
  if(LIB_FREESTANDING)
    qb_unit_library(${target} ${unit} FREESTANDING ${LIB_UNPARSED_ARGUMENTS})
  else()
    qb_unit_library(${target} ${unit} KERNEL ${LIB_UNPARSED_ARGUMENTS})
    add_dependencies(${target} musl_ready)
  endif()
endfunction()

# qb_host_library(target unit [OPTIONS flags...])
function(qb_host_library target unit)
  qb_unit_library(${target} ${unit} HOST ${ARGN})
endfunction()

# qb_bench_library(target unit [OPTIONS flags...]): not part of the default build.
function(qb_bench_library target unit)
  qb_unit_library(${target} ${unit} BENCH EXCLUDE_FROM_ALL ${ARGN})
endfunction()
