/*
 * Turns seconds and day counts into the text and calendar forms the tool prints. These are zone
 * labels and UTC offsets, a wall-clock date and time, a coarse age such as "2m ago", and
 * conversions between days since 1970-01-01 and a Gregorian year, month and day. No function keeps
 * state; each result depends on the arguments alone.
 */
#include "util/time.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace zarn {

std::string zone_label(std::int64_t off) {
    // The two Pacific offsets keep their familiar names; any other zone gets its true offset,
    // so a reader elsewhere is never told a Pacific time that is hours off.
    if (off == -28800) return "PST";
    if (off == -25200) return "PDT";
    if (off == 0) return "UTC";
    return "UTC" + format_utc_offset(off);
}

std::string wall_clock(const std::tm& tm, char date_time_sep) {
    char buf[64];
    // std::tm counts years from 1900 and months from 0, hence the +1900 and +1.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, date_time_sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string format_utc_offset(std::int64_t off) {
    const char sign = off < 0 ? '-' : '+';
    // Leftover seconds are dropped and hours are not wrapped: -19800 gives "-05:30", 3661 gives
    // "+01:01".
    const std::int64_t a = off < 0 ? -off : off;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(a / 3600),
                  static_cast<long long>((a % 3600) / 60));
    return buf;
}

std::string relative_time(std::int64_t then, std::int64_t now) {
    std::int64_t age;
    // When now - then does not fit in 64 bits the age saturates: to 0 when then is the later time,
    // else to the largest int64.
    if (__builtin_sub_overflow(now, then, &age)) {
        age = then > now ? 0 : std::numeric_limits<std::int64_t>::max();
    }
    if (age < 0) age = 0;
    struct Bucket {
        std::int64_t below;
        std::int64_t unit;
        const char* suffix;
    };
    static constexpr Bucket buckets[] = {
        {60, 1, "s"},
        {3600, 60, "m"},
        {86400, 3600, "h"},
        {604800, 86400, "d"},
        {2592000, 604800, "w"},
        {31536000, 2592000, "mo"},
        {std::numeric_limits<std::int64_t>::max(), 31536000, "y"},
    };
    // The first bucket whose bound exceeds the age picks the unit, and the count is truncated: 150
    // s gives "2m ago", 59 s "59s ago". The "y" bucket takes any age left; weeks are 7 days,
    // months 30 and years 365.
    for (const auto& b : buckets) {
        if (age < b.below || b.suffix[0] == 'y') {
            return std::to_string(age / b.unit) + b.suffix + " ago";
        }
    }
    return "0s ago";
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so the leap day falls last and January and February belong
    // to the year before; era is the floored 400-year cycle of 146097 days.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days from March 1 to the date: (153 * month + 2) / 5 gives the days before a month of the
    // March-based year.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 makes 1970-01-01 day 0: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
    // 146097 + 135080 = 719468.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
    // The inverse of days_from_civil: day 0 traces to era 4, doe 135080, yoe 369, doy 306 and mp
    // 10, so month 1, day 1, year 1969 + 1 = 1970.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The three correction terms remove the leap days inside the era, so dividing by 365 gives the
    // year of the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

bool is_valid_date(std::int64_t y, unsigned m, unsigned d) {
    if (m < 1 || m > 12 || d < 1) return false;
    static constexpr unsigned mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The Gregorian leap rule on the proleptic calendar; the % tests compare with zero, so they
    // also hold for negative years.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const unsigned max = (m == 2 && leap) ? 29 : mdays[m - 1];
    return d <= max;
}

}  // namespace zarn
