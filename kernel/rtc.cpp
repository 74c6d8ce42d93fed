// Reading the CMOS RTC. Its registers change once a second, during an
// update that status A announces at least 244 us ahead; a reading taken
// between updates, and equal to the next one, holds one moment.
#include "rtc.h"
#include "machine.h"

// An update takes at most 2 ms, and a port read at least about a
// microsecond on a PC; with nothing behind the ports every bit reads 1,
// so the flag never clears and the bound ends the wait.
constexpr uint32_t RTC_UPDATE_POLLS = 100000;
// A reading is retaken when an update slipped in between; it cannot slip
// in every time.
constexpr int RTC_READ_ATTEMPTS = 4;

constexpr int64_t SECONDS_PER_MINUTE = 60;
constexpr int64_t SECONDS_PER_HOUR = 3600;
constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr unsigned YEAR_PIVOT = 70;  // two-digit years below are 20xx

static uint8_t cmos_read(uint8_t index)
{
    port_outb(CMOS_INDEX, index);
    return port_inb(CMOS_DATA);
}

static bool wait_for_update_end(void)
{
    for (uint32_t i = 0; i < RTC_UPDATE_POLLS; i++)
        if ((cmos_read(RTC_STATUS_A) & RTC_A_UPDATE_IN_PROGRESS) == 0)
            return true;
    return false;
}

static bool take_reading(rtc_reading *reading)
{
    if (!wait_for_update_end())
        return false;
    reading->seconds = cmos_read(RTC_SECONDS);
    reading->minutes = cmos_read(RTC_MINUTES);
    reading->hours = cmos_read(RTC_HOURS);
    reading->day = cmos_read(RTC_DAY);
    reading->month = cmos_read(RTC_MONTH);
    reading->year = cmos_read(RTC_YEAR);
    reading->status_b = cmos_read(RTC_STATUS_B);
    reading->status_d = cmos_read(RTC_STATUS_D);
    return true;
}

static bool same_reading(const rtc_reading &a, const rtc_reading &b)
{
    return a.seconds == b.seconds && a.minutes == b.minutes && a.hours == b.hours
        && a.day == b.day && a.month == b.month && a.year == b.year
        && a.status_b == b.status_b && a.status_d == b.status_d;
}

rtc_answer rtc_read(rtc_reading *reading)
{
    rtc_reading again;
    if (!take_reading(reading))
        return RTC_ABSENT;
    for (int attempt = 0; attempt < RTC_READ_ATTEMPTS; attempt++) {
        if (!take_reading(&again))
            return RTC_ABSENT;
        if (same_reading(*reading, again))
            return RTC_TIME;
        *reading = again;
    }
    return RTC_NONSENSE;
}

// Howard Hinnant's days_from_civil: years start in March, so that the leap
// day ends them, in eras of 400 years.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    unsigned year_of_era = (unsigned)(year - era * 400);
    unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + (int64_t)day_of_era - 719468;
}

static bool is_leap_year(unsigned year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

static unsigned days_in_month(unsigned year, unsigned month)
{
    static const uint8_t DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

// A field as a number; false for BCD with a digit above 9.
static bool decode(uint8_t raw, bool binary, unsigned *value)
{
    if (binary) {
        *value = raw;
        return true;
    }
    unsigned tens = raw >> 4, ones = raw & 0x0F;
    *value = tens * 10 + ones;
    return tens <= 9 && ones <= 9;
}

bool rtc_seconds(const rtc_reading &reading, int64_t *seconds)
{
    if ((reading.status_d & RTC_D_VALID_TIME) == 0)
        return false;
    bool binary = (reading.status_b & RTC_B_BINARY) != 0;
    bool hours_24 = (reading.status_b & RTC_B_24_HOUR) != 0;
    bool pm = !hours_24 && (reading.hours & RTC_HOUR_PM) != 0;
    uint8_t hours_raw = hours_24 ? reading.hours : (uint8_t)(reading.hours & ~RTC_HOUR_PM);
    unsigned second, minute, hour, day, month, year;
    if (!decode(reading.seconds, binary, &second) || !decode(reading.minutes, binary, &minute)
        || !decode(hours_raw, binary, &hour) || !decode(reading.day, binary, &day)
        || !decode(reading.month, binary, &month) || !decode(reading.year, binary, &year))
        return false;
    if (hours_24) {
        if (hour > 23)
            return false;
    } else {
        // 12 AM is midnight, 12 PM noon.
        if (hour < 1 || hour > 12)
            return false;
        hour = hour % 12 + (pm ? 12 : 0);
    }
    if (second > 59 || minute > 59 || year > 99 || month < 1 || month > 12)
        return false;
    year += year < YEAR_PIVOT ? 2000 : 1900;
    if (day < 1 || day > days_in_month(year, month))
        return false;
    *seconds = days_from_civil(year, month, day) * SECONDS_PER_DAY + hour * SECONDS_PER_HOUR
        + minute * SECONDS_PER_MINUTE + second;
    return true;
}
