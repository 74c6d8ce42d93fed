// The clocks: one reading of the RTC, then the timer's ticks. The tick is
// the PIT's input clock divided by the divisor boot/ programs, a little
// shorter than a millisecond, so ticks are turned into time at that rate.
#include "clock.h"
#include "machine.h"
#include "rtc.h"
#include "x86_constants.h"

constinit const uint64_t TICK_NANOSECONDS =
    NANOSECONDS_PER_SECOND * PIT_DIVISOR_1000HZ / PIT_INPUT_HZ;

static int64_t start_seconds;
static uint64_t start_ticks;
static const char *start_note;

static const char NO_RTC[] =
    "clock: no battery clock answers; the time starts at 1970-01-01 00:00:00 UTC";
static const char RTC_NONSENSE_NOTE[] =
    "clock: the battery clock holds no valid time; the time starts at 1970-01-01 00:00:00 UTC";

void clock_init(void)
{
    start_ticks = tick_count;
    start_seconds = 0;
    start_note = nullptr;
    rtc_reading reading;
    rtc_answer answer = rtc_read(&reading);
    if (answer == RTC_ABSENT)
        start_note = NO_RTC;
    else if (answer == RTC_NONSENSE || !rtc_seconds(reading, &start_seconds))
        start_note = RTC_NONSENSE_NOTE;
    if (start_note != nullptr)
        start_seconds = 0;
}

// ticks * divisor counts the PIT's input cycles, which fits 64 bits for
// hundreds of thousands of years; the remainder times 10^9 fits as well.
clock_time clock_since_start(void)
{
    uint64_t cycles = (tick_count - start_ticks) * PIT_DIVISOR_1000HZ;
    uint64_t remainder = cycles % PIT_INPUT_HZ;
    return {(int64_t)(cycles / PIT_INPUT_HZ),
            (int64_t)(remainder * NANOSECONDS_PER_SECOND / PIT_INPUT_HZ)};
}

clock_time clock_realtime(void)
{
    clock_time elapsed = clock_since_start();
    elapsed.seconds += start_seconds;
    return elapsed;
}

const char *clock_note(void)
{
    return start_note;
}
