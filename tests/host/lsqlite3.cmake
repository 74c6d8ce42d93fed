# Host tests of the SQLite binding (lib/), against the same Lua and SQLite
# sources as the kernel's, and the runner whose output the kernel's is
# compared with.
if(TARGET lsqlite3_host)
  add_executable(lsqlite3_test ${CMAKE_CURRENT_LIST_DIR}/lsqlite3_test.cpp)
  target_link_libraries(lsqlite3_test PRIVATE lsqlite3_host GTest::gtest_main)
  target_compile_options(lsqlite3_test PRIVATE -Wall -Wextra)
  gtest_discover_tests(lsqlite3_test)

  add_executable(lsqlite3_run ${CMAKE_CURRENT_LIST_DIR}/lsqlite3_run.cpp)
  target_link_libraries(lsqlite3_run PRIVATE lsqlite3_host)
  target_compile_options(lsqlite3_run PRIVATE -Wall -Wextra)
endif()
