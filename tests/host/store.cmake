# Host tests of the store's VFS (lib/store) over disk image files.
if(TARGET store_host AND TARGET kernel_host)
  qb_kernel_host_test(store_test ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_device.cpp)
endif()
