# Bring-up tests: the boot layer under an image whose main is a fixture that
# idles with interrupts on and runs the probes that the tests trigger.
qb_unit(bringup_fixture
  SOURCES fixtures/bringup_main.cpp fixtures/bringup_probe.S
  INCLUDES ${CMAKE_SOURCE_DIR}/boot)
qb_kernel_library(bringup_fixture bringup_fixture FREESTANDING)
# Nothing in the image calls the probes (the tests name them through the
# debugger), so the whole archive is linked.
quillbase_image(bringup
  MAIN_CHUNK ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/bringup_empty.lua
  NO_MODULES
  LIBRARIES $<LINK_LIBRARY:WHOLE_ARCHIVE,bringup_fixture> kernel_serial NO_LIBC)

foreach(test image entry interrupts faults stop video harness reset uefi)
  qb_system_test(boot_${test} test_boot_${test}.py)
endforeach()
