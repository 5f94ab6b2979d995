#include "platform/clock.h"

#include <windows.h>

namespace zarn::platform {

LocalTime local_time(std::int64_t unix_seconds) {
    LocalTime out;
    // FILETIME counts 100 ns steps since 1601-01-01.
    const std::int64_t ft = (unix_seconds + 11644473600LL) * 10000000LL;
    FILETIME utc;
    utc.dwLowDateTime = static_cast<DWORD>(ft & 0xFFFFFFFF);
    utc.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ft) >> 32);
    SYSTEMTIME su, sl;
    if (!FileTimeToSystemTime(&utc, &su)) return out;
    // Without a time-zone conversion the UTC fields stand, and the offset comes out as 0.
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &su, &sl)) sl = su;
    FILETIME lft;
    SystemTimeToFileTime(&sl, &lft);
    const std::int64_t l =
        (static_cast<std::int64_t>(lft.dwHighDateTime) << 32) | lft.dwLowDateTime;
    // Local minus UTC in seconds: a zone one hour east of UTC gives 3600.
    out.utc_offset = (l - ft) / 10000000LL;
    out.tm.tm_year = sl.wYear - 1900;
    out.tm.tm_mon = sl.wMonth - 1;
    out.tm.tm_mday = sl.wDay;
    out.tm.tm_hour = sl.wHour;
    out.tm.tm_min = sl.wMinute;
    out.tm.tm_sec = sl.wSecond;
    out.tm.tm_wday = sl.wDayOfWeek;
    return out;
}

}  // namespace zarn::platform
