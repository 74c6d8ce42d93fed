# Our build of Lua, patches and all, against Debian's lua5.2: the file of
# hook cases must print the same lines on both.
if(TARGET qb_lua)
  add_test(NAME lua_hooks_reference
    COMMAND ${CMAKE_COMMAND} -DLUA=$<TARGET_FILE:qb_lua> -DREFERENCE=/usr/bin/lua5.2
            -DCASES=${CMAKE_CURRENT_LIST_DIR}/fixtures/lua_hooks.lua
            -DOUT=${CMAKE_CURRENT_BINARY_DIR}/lua_hooks
            -P ${CMAKE_CURRENT_LIST_DIR}/same_output.cmake)
  set_tests_properties(lua_hooks_reference PROPERTIES TIMEOUT 120)
endif()
