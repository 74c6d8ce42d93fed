// The system's clocks: the battery clock read once at start, advanced by
// the timer's ticks. The time zone is UTC.
#pragma once

#include <stdint.h>

constexpr int64_t NANOSECONDS_PER_SECOND = 1000000000;

// A tick's length in nanoseconds, rounded down: the PIT's input clock over
// the divisor boot/ programs, a little shorter than a millisecond.
extern const uint64_t TICK_NANOSECONDS;

struct clock_time {
    int64_t seconds;
    int64_t nanoseconds;
};

// Reads the RTC and notes the tick count. Without an RTC, or with one that
// reads no valid time, the wall clock starts at the epoch.
void clock_init(void);

// The wall clock: seconds since the epoch.
clock_time clock_realtime(void);

// The time since clock_init, at the timer's resolution.
clock_time clock_since_start(void);

// Why the wall clock started at the epoch, as one line for the console;
// null when the RTC gave the time.
const char *clock_note(void);
