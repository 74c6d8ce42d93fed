# Host tests of LuaFileSystem's interface (lib/lfs) on this machine's file
# system, against Debian's lua5.2 with its lua-filesystem.
if(TARGET lfs_host)
  add_executable(lfs_run ${CMAKE_CURRENT_LIST_DIR}/lfs_run.cpp)
  target_link_libraries(lfs_run PRIVATE lfs_host)
  target_compile_options(lfs_run PRIVATE -Wall -Wextra)

  add_executable(lfs_test ${CMAKE_CURRENT_LIST_DIR}/lfs_test.cpp)
  target_link_libraries(lfs_test PRIVATE GTest::gtest_main)
  target_compile_options(lfs_test PRIVATE -Wall -Wextra)
  target_compile_definitions(lfs_test PRIVATE
    QB_LFS_RUN="$<TARGET_FILE:lfs_run>"
    QB_LFS_CASES="${CMAKE_CURRENT_LIST_DIR}/fixtures/lfs_cases.lua")
  add_dependencies(lfs_test lfs_run)
  gtest_discover_tests(lfs_test)
endif()
