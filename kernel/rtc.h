// The battery-backed clock of the PC (the MC146818 CMOS RTC): its ports,
// registers and bits, one reading of it, and the pure arithmetic that turns
// a reading into seconds since the epoch.
#pragma once

#include <stdint.h>

enum : uint16_t {
    CMOS_INDEX = 0x70,  // selects the register that CMOS_DATA reads
    CMOS_DATA = 0x71,
};

enum : uint8_t {
    RTC_SECONDS = 0x00,
    RTC_MINUTES = 0x02,
    RTC_HOURS = 0x04,
    RTC_DAY = 0x07,
    RTC_MONTH = 0x08,
    RTC_YEAR = 0x09,
    RTC_STATUS_A = 0x0A,
    RTC_STATUS_B = 0x0B,
    RTC_STATUS_D = 0x0D,
};

enum : uint8_t {
    RTC_A_UPDATE_IN_PROGRESS = 0x80,
    RTC_B_24_HOUR = 0x02,
    RTC_B_BINARY = 0x04,
    RTC_D_VALID_TIME = 0x80,  // the battery kept the time
    RTC_HOUR_PM = 0x80,       // in 12-hour mode, on the hours register
};

// The registers as read, undecoded.
struct rtc_reading {
    uint8_t seconds;
    uint8_t minutes;
    uint8_t hours;
    uint8_t day;
    uint8_t month;
    uint8_t year;
    uint8_t status_b;
    uint8_t status_d;
};

enum rtc_answer {
    RTC_TIME,      // the reading holds a time
    RTC_ABSENT,    // nothing ever ended an update: no clock behind the ports
    RTC_NONSENSE,  // the clock never read the same twice, or lost its time
};

// Reads the registers between updates, twice over until both readings
// agree, with every wait bounded.
rtc_answer rtc_read(rtc_reading *reading);

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar; negative before it.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

// The reading as seconds since the epoch (UTC), decoded as status B says:
// BCD or binary, 12- or 24-hour. Two-digit years from 70 are 19xx, below
// 70 20xx. False for fields out of range, digits that are no BCD, or a
// clock that lost its time.
bool rtc_seconds(const rtc_reading &reading, int64_t *seconds);
