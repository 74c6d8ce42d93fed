"""How make bench runs the guest to count its work: under TCG with QEMU's
instruction clock, one guest instruction a virtual nanosecond."""

# The battery clock starts at a fixed moment, so that Lua's string-hash
# seed, which mixes in the time, is the same on every run.
ICOUNT = ("-icount", "shift=0,sleep=off", "-rtc", "base=2000-01-01T00:00:00,clock=vm")
INSTRUCTIONS_PER_TICK = 1193 / 1193182 * 1e9     # PIT divisor over its clock, in ns
