#pragma once
// Local time as the operating system sees it.

#include <cstdint>
#include <ctime>

namespace zarn::platform {

// The broken-down local time of a Unix instant and the zone's offset from UTC in seconds
// (east positive) in effect at that instant.
struct LocalTime {
    std::tm tm{};
    std::int64_t utc_offset = 0;
};

LocalTime local_time(std::int64_t unix_seconds);

}  // namespace zarn::platform
