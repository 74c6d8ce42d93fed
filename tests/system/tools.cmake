# The tools around the system, run against the real image.
qb_system_test(tools_run test_tools_run.py)
# make run without a terminal, quillbase-run's statuses and options, screen-text.
qb_system_test(tools_run_statuses test_tools_run_statuses.py)

# make bochs: the real image under Bochs, and one whose main chunk meets two
# conditions the kernel cannot handle.
quillbase_image(bochs_breaks MAIN_CHUNK ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/bochs_breaks.lua)
qb_system_test(tools_bochs test_tools_bochs.py)
# quillbase-run --disk and make run's disk.
qb_system_test(tools_run_disk test_tools_run_disk.py)
# quillbase-disk and the system on one disk image, both ways.
qb_system_test(tools_disk test_tools_disk.py)
