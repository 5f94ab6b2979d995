#include "platform/clock.h"

#include <chrono>

#include "util/time.h"

// The one wall clock of the tool, and the local-time forms built on the operating system's zone.
namespace zarn::platform {

std::int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string format_timestamp_at(std::int64_t t) {
    const auto lt = local_time(t);
    return wall_clock(lt.tm, ' ') + " " + zone_label(lt.utc_offset);
}

std::string format_timestamp() {
    return format_timestamp_at(now_unix());
}

std::string rfc3339_local(std::int64_t t) {
    const auto lt = local_time(t);
    return wall_clock(lt.tm, 'T') + format_utc_offset(lt.utc_offset);
}

LocalResolution resolve_local(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                              unsigned minute, unsigned second) {
    // The wall time read as if it were UTC; the true instant is that minus the zone's offset at
    // the instant. Offsets on either side of any transition are found a day away.
    const std::int64_t naive =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    std::int64_t candidates[2] = {local_time(naive - 86400).utc_offset,
                                  local_time(naive + 86400).utc_offset};
    LocalResolution out;
    std::int64_t found[2];
    for (std::int64_t off : candidates) {
        const std::int64_t t = naive - off;
        if (local_time(t).utc_offset != off) continue;
        bool dup = false;
        for (int i = 0; i < out.count; ++i) dup = dup || found[i] == t;
        if (!dup) found[out.count++] = t;
    }
    if (out.count == 2 && found[1] < found[0]) std::swap(found[0], found[1]);
    if (out.count >= 1) out.first = found[0];
    if (out.count == 2) out.second = found[1];
    return out;
}

}  // namespace zarn::platform
