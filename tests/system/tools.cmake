# The tools around the system, run against the real image.
qb_system_test(tools_run test_tools_run.py)
