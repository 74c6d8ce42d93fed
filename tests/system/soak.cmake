# Soak and fault tests on the real image. The soak types for about a minute;
# configure with -DQB_SOAK_SECONDS=3600 (or set it in the environment of a
# direct run) for the long one. The crash soak kills the machine
# QB_CRASH_KILLS times (3 by default; make soak: 24), from the environment
# of ctest or of a direct run. The store's fault tests fail one request of
# the disk, on each bus.
set(QB_SOAK_SECONDS "" CACHE STRING "How long the soak test types, in seconds (empty: its default)")
qb_system_test(soak_session test_soak_system.SoakSession)
qb_system_test(soak_faults test_soak_system.Faults)
if(QB_SOAK_SECONDS)
  math(EXPR soak_timeout "${QB_SOAK_SECONDS} + 900")
  set_property(TEST soak_session APPEND PROPERTY ENVIRONMENT "QB_SOAK_SECONDS=${QB_SOAK_SECONDS}")
  set_tests_properties(soak_session PROPERTIES TIMEOUT ${soak_timeout})
endif()
qb_system_test(soak_store_crashes test_store_crashes.py)
qb_system_test(soak_store_faults_virtio test_store_faults.FaultsOnVirtio)
qb_system_test(soak_store_faults_ide test_store_faults.FaultsOnIde)
