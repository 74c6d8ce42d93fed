# quillbase-disk on image files, through tools/quillbase-disk.
if(TARGET quillbase_disk)
  add_test(NAME disk_tool
    COMMAND /usr/bin/python3 -m unittest -v disk_tool_test.py
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(disk_tool PROPERTIES
    ENVIRONMENT "QB_BUILD=${CMAKE_BINARY_DIR};QB_SOURCE=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1"
    TIMEOUT 300)
endif()
