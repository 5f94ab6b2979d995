#include "platform/clock.h"

#include <time.h>

namespace zarn::platform {

LocalTime local_time(std::int64_t unix_seconds) {
    LocalTime out;
    const time_t t = static_cast<time_t>(unix_seconds);
    // localtime_r may skip tzset(); call it so a TZ change made by this process is seen.
    ::tzset();
    if (::localtime_r(&t, &out.tm) != nullptr) out.utc_offset = out.tm.tm_gmtoff;
    return out;
}

}  // namespace zarn::platform
