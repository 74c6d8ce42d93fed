# Third-party sources, fetched by tools/fetch-deps.sh into deps/src. They are
# never edited in place; each is one unit, built from the same files with the
# same options for the host tests, for the kernel and for the benchmark.

set(QB_DEPS_SRC ${CMAKE_SOURCE_DIR}/deps/src)
foreach(dep lua musl sqlite)
  if(NOT EXISTS ${QB_DEPS_SRC}/${dep}/.unpacked)
    message(FATAL_ERROR "deps/src/${dep} is missing: run tools/fetch-deps.sh (make does it for you)")
  endif()
endforeach()

# --- Lua 5.2 ---------------------------------------------------------------
# Built from a copy with our patches (port/lua/*.patch) applied, made again
# whenever a patch changes; a file the patches leave as it was keeps its
# time stamp, so nothing is rebuilt for it.
set(LUA_SRC ${CMAKE_BINARY_DIR}/lua-src)
file(GLOB LUA_PATCHES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/port/lua/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${LUA_PATCHES} ${QB_DEPS_SRC}/lua/.unpacked)
set(LUA_PATCHED ${CMAKE_BINARY_DIR}/lua-patched)
file(REMOVE_RECURSE ${LUA_PATCHED})
file(COPY ${QB_DEPS_SRC}/lua/src/ DESTINATION ${LUA_PATCHED})
foreach(patch ${LUA_PATCHES})
  execute_process(COMMAND patch -p1 -s -d ${LUA_PATCHED} -i ${patch}
    RESULT_VARIABLE patch_status)
  if(NOT patch_status EQUAL 0)
    message(FATAL_ERROR "${patch} does not apply to deps/src/lua")
  endif()
endforeach()
file(MAKE_DIRECTORY ${LUA_SRC})
file(GLOB LUA_PATCHED_FILES RELATIVE ${LUA_PATCHED} ${LUA_PATCHED}/*)
foreach(name ${LUA_PATCHED_FILES})
  file(COPY_FILE ${LUA_PATCHED}/${name} ${LUA_SRC}/${name} ONLY_IF_DIFFERENT)
endforeach()
file(REMOVE_RECURSE ${LUA_PATCHED})
set(LUA_CORE_FILES
  lapi lcode lctype ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes
  lparser lstate lstring ltable ltm lundump lvm lzio
  lauxlib lbaselib lbitlib lcorolib ldblib liolib lmathlib loslib lstrlib
  ltablib loadlib linit)
list(TRANSFORM LUA_CORE_FILES PREPEND ${LUA_SRC}/)
list(TRANSFORM LUA_CORE_FILES APPEND .c)
# The collector calls finalizers through a file of ours (port/lua/luauser.h).
list(APPEND LUA_CORE_FILES ${CMAKE_SOURCE_DIR}/port/lua/finalizers.c)
# Built as a Linux distribution builds it (POSIX and C99: mkstemp for
# os.tmpname, %a in string.format, the C99 os.date conversions, hex floats),
# with the 5.1 compatibility functions, but without dlopen, and without popen
# (port/lua/luauser.h).
set(LUA_DEFINES LUA_COMPAT_ALL LUA_USE_POSIX LUA_USE_STRTODHEX LUA_USE_AFORMAT
  LUA_USE_LONGLONG LUA_USER_H="luauser.h")
set(LUA_INCLUDE ${LUA_SRC} ${CMAKE_SOURCE_DIR}/port/lua)

# --- SQLite, as the amalgamation made from its source tree -------------------
set(SQLITE_AMALGAMATION ${CMAKE_BINARY_DIR}/sqlite/sqlite3.c)
add_custom_command(
  OUTPUT ${SQLITE_AMALGAMATION} ${CMAKE_BINARY_DIR}/sqlite/sqlite3.h
  COMMAND ${CMAKE_SOURCE_DIR}/tools/sqlite-amalgamation.sh ${QB_DEPS_SRC}/sqlite ${CMAKE_BINARY_DIR}/sqlite
  COMMENT "Generating the SQLite amalgamation")
add_custom_target(sqlite_amalgamation DEPENDS ${SQLITE_AMALGAMATION})
set(SQLITE_INCLUDE ${CMAKE_BINARY_DIR}/sqlite)
# A diskless system: the buddy allocator over one fixed heap, no threads, no
# extension loading, and temporary tables and sorts kept in memory so that a
# large sort works instead of failing on a temporary file. There is no shared
# memory for a write-ahead log's index, so there is no WAL: asked for it, a
# database answers the journal mode it keeps instead of becoming unusable.
# usleep reaches the kernel's nanosleep, so a busy timeout sleeps in
# milliseconds, not in the whole seconds that SQLite falls back to without it.
set(SQLITE_DEFINES
  SQLITE_ENABLE_MEMSYS5 SQLITE_SYSTEM_MALLOC SQLITE_THREADSAFE=0
  SQLITE_OMIT_LOAD_EXTENSION SQLITE_OMIT_WAL SQLITE_TEMP_STORE=3 HAVE_USLEEP=1)

# --- The builds --------------------------------------------------------------
qb_unit(lua THIRD_PARTY SOURCES ${LUA_CORE_FILES}
  INCLUDES ${LUA_INCLUDE} DEFINES ${LUA_DEFINES} HOSTED_LIBRARIES m)
qb_host_library(lua_host lua)
qb_kernel_library(lua_kernel lua)

qb_unit(sqlite THIRD_PARTY SOURCES ${SQLITE_AMALGAMATION}
  INCLUDES ${SQLITE_INCLUDE} DEFINES ${SQLITE_DEFINES} GENERATED sqlite_amalgamation)
qb_host_library(sqlite_host sqlite)
qb_kernel_library(sqlite_kernel sqlite)

# The host interpreter runs the userland sources in tests.
add_executable(qb_lua ${LUA_SRC}/lua.c)
target_link_libraries(qb_lua PRIVATE lua_host)
target_compile_options(qb_lua PRIVATE -O2 -w)
