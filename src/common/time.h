#pragma once
// Timestamps written into records and messages, ages shown in listings, and the calendar
// arithmetic the parsers share. Nothing here touches the C library's time-zone state except
// through platform::local_time.

#include <cstdint>
#include <optional>
#include <string>

namespace zarn {

std::int64_t now_unix();

// "PST" for -28800 s, "PDT" for -25200 s, "PT" for every other offset.
const char* zone_label(std::int64_t utc_offset_seconds);

// Local "%Y-%m-%d %H:%M:%S" and the zone label, for now or a given instant.
std::string format_timestamp();
std::string format_timestamp_at(std::int64_t unix_seconds);

// Local time as "%Y-%m-%dT%H:%M:%S+HH:MM" (offset 0 prints "+00:00", never "Z").
std::string rfc3339_local(std::int64_t unix_seconds);
// "+HH:MM" / "-HH:MM" of an offset in seconds.
std::string format_utc_offset(std::int64_t utc_offset_seconds);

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

// The instants at which the local clock shows a wall time: none in a spring-forward gap, two in
// a fall-back overlap (earlier first), else one.
struct LocalResolution {
    int count = 0;
    std::int64_t first = 0;
    std::int64_t second = 0;
};
LocalResolution resolve_local(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                              unsigned minute, unsigned second);

}  // namespace zarn
