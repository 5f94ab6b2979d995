#pragma once
// The one wall clock of the tool, and local time as the operating system sees it.

#include <cstdint>
#include <ctime>
#include <string>

namespace zarn::platform {

// Whole seconds since the Unix epoch.
std::int64_t now_unix();

// The broken-down local time of a Unix instant and the zone's offset from UTC in seconds
// (east positive) in effect at that instant.
struct LocalTime {
    std::tm tm{};
    std::int64_t utc_offset = 0;
};
LocalTime local_time(std::int64_t unix_seconds);

// Local "%Y-%m-%d %H:%M:%S" and the zone label, for now or a given instant.
std::string format_timestamp();
std::string format_timestamp_at(std::int64_t unix_seconds);

// Local time as "%Y-%m-%dT%H:%M:%S+HH:MM" (offset 0 prints "+00:00", never "Z").
std::string rfc3339_local(std::int64_t unix_seconds);

// The instants at which the local clock shows a wall time: none in a spring-forward gap, two in
// a fall-back overlap (earlier first), else one.
struct LocalResolution {
    int count = 0;
    std::int64_t first = 0;
    std::int64_t second = 0;
};
LocalResolution resolve_local(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                              unsigned minute, unsigned second);

}  // namespace zarn::platform

namespace zarn {
// Every layer above the platform reads the clock through these names.
using platform::format_timestamp;
using platform::format_timestamp_at;
using platform::LocalResolution;
using platform::now_unix;
using platform::resolve_local;
using platform::rfc3339_local;
}  // namespace zarn
