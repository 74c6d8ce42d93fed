/*
 * Checks the conversion of dates and raw clock registers to seconds since 1970, the reading of
 * those registers, and the clock that runs on from them by ticks. The first two tests are tables
 * of plain values passed to pure conversions. The rest run on the global fake_machine: the fixture
 * fills its CMOS with one known moment, a test may then disturb the registers or hook their reads,
 * and rtc_read or clock_init sees the result. The clock tests also set tick_count before
 * clock_init, because elapsed time is measured from its value at that call.
 */
#include <string.h>

#include <gtest/gtest.h>

#include "clock.h"
#include "fake_machine.h"
#include "rtc.h"

namespace {

TEST(Clock, DaysFromCivil)
{
    struct date_case {
        int64_t year;
        unsigned month, day;
        int64_t days;
    };
    // The day before the epoch is -1, so the count must go negative rather than wrap. 2000-03-01
    // lies just past a century leap day: 10957 days to 2000-01-01, plus 31 and 29, gives 11017.
    // 1600 and 2400 are also century years that are leap years.
    const date_case cases[] = {
        {1970, 1, 1, 0},       {1969, 12, 31, -1},      {2000, 3, 1, 11017},
        {2024, 2, 29, 19782},  {1600, 1, 1, -135140},   {2400, 12, 31, 157419},
    };
    for (const date_case &c : cases)
        EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days)
            << c.year << "-" << c.month << "-" << c.day;
}

constexpr uint8_t BCD_24 = RTC_B_24_HOUR;
constexpr uint8_t BCD_12 = 0;
constexpr uint8_t BINARY_24 = RTC_B_BINARY | RTC_B_24_HOUR;
constexpr uint8_t BINARY_12 = RTC_B_BINARY;
constexpr uint8_t VALID = RTC_D_VALID_TIME;
// Doubles as the value a refused reading must leave in the output. No accepted row can produce it,
// since two-digit years run from 1970 to 2069 and so never fall before the epoch.
constexpr int64_t NONSENSE = -1;

struct reading_case {
    const char *what;
    rtc_reading reading;  // seconds, minutes, hours, day, month, year, B, D
    int64_t seconds;      // NONSENSE when refused
};

// The first two rows are the same moment, 2026-12-21 11:53:12, in both encodings: 20808 days *
// 86400 + 42792 = 1797853992. In 12-hour rows bit 0x80 of the hour marks PM, so 0x80 | 0x11 in BCD
// is 23:00, while 12 AM is hour 0 and 12 PM is hour 12. 0x59 is 59 in BCD but 89 in binary, hence
// the out-of-range row.
const reading_case READING_CASES[] = {
    {"BCD, 24-hour", {0x12, 0x53, 0x11, 0x21, 0x12, 0x26, BCD_24, VALID}, 1797853992},
    {"binary, 24-hour", {12, 53, 11, 21, 12, 26, BINARY_24, VALID}, 1797853992},
    {"the epoch", {0, 0, 0, 1, 1, 70, BINARY_24, VALID}, 0},
    {"a leap day", {0x59, 0x59, 0x23, 0x29, 0x02, 0x24, BCD_24, VALID}, 1709251199},
    {"2000 is a leap year", {0, 0, 0, 0x29, 0x02, 0x00, BCD_24, VALID}, 951782400},
    {"99 is 1999", {0x59, 0x59, 0x23, 0x31, 0x12, 0x99, BCD_24, VALID}, 946684799},
    {"69 is 2069", {0, 0, 12, 31, 12, 69, BINARY_24, VALID}, 3155716800},
    {"12-hour BCD, 11 PM", {0, 0x30, 0x80 | 0x11, 0x04, 0x07, 0x26, BCD_12, VALID}, 1783207800},
    {"12-hour BCD, 12 PM is noon", {0, 0x30, 0x80 | 0x12, 0x04, 0x07, 0x26, BCD_12, VALID},
     1783168200},
    {"12-hour BCD, 12 AM is midnight", {0, 0x30, 0x12, 0x04, 0x07, 0x26, BCD_12, VALID},
     1783125000},
    {"12-hour binary, 11 PM", {0, 30, 0x80 | 11, 4, 7, 26, BINARY_12, VALID}, 1783207800},
    {"a BCD digit above 9", {0x1A, 0, 0, 1, 1, 0x26, BCD_24, VALID}, NONSENSE},
    {"BCD read as binary is out of range", {0x59, 0, 0, 1, 1, 26, BINARY_24, VALID}, NONSENSE},
    {"no 29 February in 2023", {0, 0, 0, 0x29, 0x02, 0x23, BCD_24, VALID}, NONSENSE},
    {"no 31 April", {0, 0, 0, 0x31, 0x04, 0x26, BCD_24, VALID}, NONSENSE},
    {"day 0", {0, 0, 0, 0, 1, 26, BINARY_24, VALID}, NONSENSE},
    {"month 13", {0, 0, 0, 1, 13, 26, BINARY_24, VALID}, NONSENSE},
    {"hour 24", {0, 0, 24, 1, 1, 26, BINARY_24, VALID}, NONSENSE},
    {"minute 60", {0, 60, 0, 1, 1, 26, BINARY_24, VALID}, NONSENSE},
    {"second 60", {60, 0, 0, 1, 1, 26, BINARY_24, VALID}, NONSENSE},
    {"year 100", {0, 0, 0, 1, 1, 100, BINARY_24, VALID}, NONSENSE},
    {"hour 0 in 12-hour mode", {0, 0, 0, 1, 1, 26, BINARY_12, VALID}, NONSENSE},
    {"hour 13 in 12-hour mode", {0, 0, 13, 1, 1, 26, BINARY_12, VALID}, NONSENSE},
    {"every register 0", {0, 0, 0, 0, 0, 0, 0, 0}, NONSENSE},
    {"the battery lost the time", {0x12, 0x53, 0x11, 0x21, 0x12, 0x26, BCD_24, 0}, NONSENSE},
};

TEST(Clock, ReadingsBecomeSecondsSinceTheEpoch)
{
    for (const reading_case &c : READING_CASES) {
        SCOPED_TRACE(c.what);
        int64_t seconds = NONSENSE;
        EXPECT_EQ(rtc_seconds(c.reading, &seconds), c.seconds != NONSENSE);
        // On refusal this also proves that the output was not written, as it must still hold
        // NONSENSE.
        EXPECT_EQ(seconds, c.seconds);
    }
}

// Stores the bytes raw, so the encoding of the time fields has to agree with the mode bits in
// status_b.
void set_cmos(const rtc_reading &reading)
{
    fake_machine.cmos[RTC_SECONDS] = reading.seconds;
    fake_machine.cmos[RTC_MINUTES] = reading.minutes;
    fake_machine.cmos[RTC_HOURS] = reading.hours;
    fake_machine.cmos[RTC_DAY] = reading.day;
    fake_machine.cmos[RTC_MONTH] = reading.month;
    fake_machine.cmos[RTC_YEAR] = reading.year;
    fake_machine.cmos[RTC_STATUS_B] = reading.status_b;
    fake_machine.cmos[RTC_STATUS_D] = reading.status_d;
}

const rtc_reading A_MOMENT = {0x12, 0x53, 0x11, 0x21, 0x12, 0x26, BCD_24, VALID};
constexpr int64_t A_MOMENT_SECONDS = 1797853992;

// The clock's update, after the first reading of the seconds: once only, or
// at every reading.
unsigned seconds_reads;
bool updates_for_ever;
// Runs as the CMOS read hook and is called for every register, so it ignores all but the seconds.
// The increment shows up only at the next pass over the registers.
void tick_after_seconds_read(uint8_t index)
{
    if (index != RTC_SECONDS)
        return;
    if (seconds_reads++ == 0 || updates_for_ever)
        fake_machine.cmos[RTC_SECONDS]++;
}

// The hook's counters are globals that outlive a test, so they are put back here along with the
// machine.
class Rtc : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_machine_reset();
        seconds_reads = 0;
        updates_for_ever = false;
        set_cmos(A_MOMENT);
    }
};

TEST_F(Rtc, ReadsTheRegistersAsTheyAre)
{
    rtc_reading reading = {};
    EXPECT_EQ(rtc_read(&reading), RTC_TIME);
    EXPECT_EQ(memcmp(&reading, &A_MOMENT, sizeof reading), 0);
}

TEST_F(Rtc, WaitsOutAnUpdateInProgress)
{
    fake_machine.cmos_updating_reads = 500;
    rtc_reading reading = {};
    EXPECT_EQ(rtc_read(&reading), RTC_TIME);
    // Zero left means the read polled through all 500 busy answers instead of giving up early.
    EXPECT_EQ(fake_machine.cmos_updating_reads, 0u);
    EXPECT_EQ(memcmp(&reading, &A_MOMENT, sizeof reading), 0);
}

TEST_F(Rtc, AnUpdateBetweenTwoReadingsIsReadAgain)
{
    fake_machine.on_cmos_read = tick_after_seconds_read;
    rtc_reading reading = {};
    EXPECT_EQ(rtc_read(&reading), RTC_TIME);
    // Adding 1 to the raw byte is valid BCD here: 0x12 becomes 0x13.
    EXPECT_EQ(reading.seconds, A_MOMENT.seconds + 1);
    // Pass one sees 0x12, pass two 0x13, and pass three 0x13 again, which matches and ends the
    // loop.
    EXPECT_EQ(seconds_reads, 3u) << "the changed reading, confirmed once";
}

TEST_F(Rtc, AClockThatNeverReadsTheSameIsNonsense)
{
    fake_machine.on_cmos_read = tick_after_seconds_read;
    // No two passes can agree now, so rtc_read has to limit its attempts; without a limit this
    // test would hang.
    updates_for_ever = true;
    rtc_reading reading;
    EXPECT_EQ(rtc_read(&reading), RTC_NONSENSE);
}

// Nothing behind the ports: every bit reads 1, the update flag too.
TEST_F(Rtc, NoClockBehindThePortsIsAbsent)
{
    memset(fake_machine.cmos, 0xFF, sizeof fake_machine.cmos);
    rtc_reading reading;
    EXPECT_EQ(rtc_read(&reading), RTC_ABSENT);
}

// The tick is 1193 cycles of the PIT's 1193182 Hz: 1000 ticks are a
// little less than a second.
TEST_F(Rtc, ClocksAdvanceByTheTicks)
{
    // A start other than zero shows that ticks before clock_init are not counted as elapsed time.
    tick_count = 5000;
    clock_init();
    EXPECT_EQ(clock_note(), nullptr);
    clock_time start = clock_realtime();
    EXPECT_EQ(start.seconds, A_MOMENT_SECONDS);
    EXPECT_EQ(start.nanoseconds, 0);
    // The OR is zero only if both parts are zero.
    EXPECT_EQ(clock_since_start().seconds | clock_since_start().nanoseconds, 0);
    struct tick_case {
        uint64_t ticks;
        int64_t seconds;
        int64_t nanoseconds_at_least, nanoseconds_below;
    };
    // One tick is 1193 / 1193182 s, about 999847 ns. So 1000 ticks give 0.999847 s, still second
    // 0, and 1001 give 1.000847 s. After 3600000 ticks the shortfall has grown to about 0.55 s,
    // giving 3599.45 s; counting a tick as a full millisecond would fail there.
    const tick_case cases[] = {
        {1, 0, 999000, 1000000},
        {1000, 0, 999800000, 999900000},
        {1001, 1, 0, 1000000},
        {1500, 1, 499000000, 500000000},
        {3600u * 1000, 3599, 450000000, 460000000},
    };
    for (const tick_case &c : cases) {
        SCOPED_TRACE(c.ticks);
        tick_count = 5000 + c.ticks;
        clock_time since = clock_since_start();
        clock_time now = clock_realtime();
        EXPECT_EQ(since.seconds, c.seconds);
        EXPECT_GE(since.nanoseconds, c.nanoseconds_at_least);
        EXPECT_LT(since.nanoseconds, c.nanoseconds_below);
        EXPECT_EQ(now.seconds, A_MOMENT_SECONDS + c.seconds);
        // The start has no nanoseconds, so the fraction of the real time equals that of the
        // elapsed time.
        EXPECT_EQ(now.nanoseconds, since.nanoseconds);
    }
}

TEST_F(Rtc, WithoutAValidTimeTheClockStartsAtTheEpochAndSaysWhy)
{
    struct start_case {
        const char *what;
        uint8_t fill;
        const char *note;
    };
    const start_case cases[] = {
        {"no clock", 0xFF, "no battery clock answers"},
        {"every register 0", 0x00, "no valid time"},
    };
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.what);
        memset(fake_machine.cmos, c.fill, sizeof fake_machine.cmos);
        tick_count = 1000;
        clock_init();
        // Must be an ASSERT: it leaves the test before strstr could be handed a null note.
        ASSERT_NE(clock_note(), nullptr);
        EXPECT_NE(strstr(clock_note(), c.note), nullptr) << clock_note();
        EXPECT_NE(strstr(clock_note(), "1970-01-01 00:00:00 UTC"), nullptr) << clock_note();
        // 1001 ticks after the start, the first count that reaches a whole second; 1000 would
        // still read 0.
        tick_count = 2001;
        EXPECT_EQ(clock_realtime().seconds, 1);
    }
    set_cmos(A_MOMENT);
    clock_init();
    EXPECT_EQ(clock_note(), nullptr) << "a later reading with a time clears the note";
}

}  // namespace
