#pragma once
// Calendar arithmetic and the text forms of times. Nothing here reads a clock or the time zone:
// the wall clock and local time are platform/clock.h.

#include <cstdint>
#include <ctime>
#include <string>

namespace zarn {

// "PST" for -28800 s, "PDT" for -25200 s, "UTC" for 0, else "UTC+HH:MM" / "UTC-HH:MM".
std::string zone_label(std::int64_t utc_offset_seconds);

// "+HH:MM" / "-HH:MM" of an offset in seconds.
std::string format_utc_offset(std::int64_t utc_offset_seconds);

// "%Y-%m-%d", `date_time_sep`, "%H:%M:%S" of a broken-down time.
std::string wall_clock(const std::tm& tm, char date_time_sep);

// "5m ago" and the like; saturating, a future `then` counts as 0.
std::string relative_time(std::int64_t then, std::int64_t now);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12), and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
CivilDate civil_from_days(std::int64_t days);
bool is_valid_date(std::int64_t year, unsigned month, unsigned day);

}  // namespace zarn
