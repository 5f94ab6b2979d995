// The time argument of new-alarm. Any text at any moment: the parser never crashes and
// never answers outside the instants an alarm can hold. Relative specs built from any numbers
// come out as now plus the amount exactly, or as an error when that leaves the range; absolute
// ones agree with the C library's own calendar (the local zone is UTC here).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "fuzz_check.h"
#include "zarn/new_alarm.h"

using namespace zarn;
using fuzz::show;

namespace {

constexpr std::int64_t MAX_EPOCH = 253402300799;  // 9999-12-31T23:59:59Z

// Takes __int128 so expected instants far outside the int64 range are compared without wrapping.
bool in_range(__int128 t) {
    return t >= 0 && t <= MAX_EPOCH;
}

// Builds a +Nm, +Nh or +NhMm spec and demands the exact sum when it is in range and an error when
// it is not; for example, now 1000 with 2 hours and 5 minutes in the third form expects 1000 +
// 7200 + 300 = 8500.
void check_relative(FuzzedDataProvider& p, std::int64_t now) {
    // Amounts near zero are the common case; the extremes find the overflow paths.
    auto amount = [&] {
        return p.ConsumeBool() ? p.ConsumeIntegralInRange<std::int64_t>(-100000, 100000)
                               : p.ConsumeIntegral<std::int64_t>();
    };
    const std::int64_t hours = amount();
    const std::int64_t minutes = amount();
    // Both amounts are drawn before the form is chosen, so the bytes read next don't depend on
    // which form is used.
    const int form = p.ConsumeIntegralInRange(0, 2);
    std::string spec;
    __int128 expected = now;
    if (form == 0) {
        // A negative amount gives text like "+-5m", and the expectation still moves now back by
        // it.
        spec = "+" + std::to_string(minutes) + "m";
        expected += static_cast<__int128>(minutes) * 60;
    } else if (form == 1) {
        spec = "+" + std::to_string(hours) + "h";
        expected += static_cast<__int128>(hours) * 3600;
    } else {
        spec = "+" + std::to_string(hours) + "h" + std::to_string(minutes) + "m";
        // The products and the sum are taken in 128 bits, where even two extreme int64 amounts
        // cannot overflow.
        expected += static_cast<__int128>(hours) * 3600 + static_cast<__int128>(minutes) * 60;
    }
    auto got = parse_time_spec_at(spec, now);
    if (in_range(expected)) {
        FUZZ_CHECK(got.ok() && *got == static_cast<std::int64_t>(expected),
                   spec + " at " + std::to_string(now));
    } else {
        FUZZ_CHECK(!got.ok(), spec + " at " + std::to_string(now) + " gave " +
                                  (got.ok() ? std::to_string(*got) : ""));
    }
}

// Draws a wall-clock time with a year from 0 to 9999 and an offset of up to 23:59 either way,
// written bare, with Z, or with a numeric offset.
void check_absolute(FuzzedDataProvider& p, std::int64_t now) {
    std::tm tm{};
    tm.tm_year = p.ConsumeIntegralInRange(0, 9999) - 1900;
    tm.tm_mon = p.ConsumeIntegralInRange(0, 11);
    tm.tm_mday = p.ConsumeIntegralInRange(1, 31);
    tm.tm_hour = p.ConsumeIntegralInRange(0, 23);
    tm.tm_min = p.ConsumeIntegralInRange(0, 59);
    tm.tm_sec = p.ConsumeIntegralInRange(0, 59);
    const int offset_min = p.ConsumeIntegralInRange(-(23 * 60 + 59), 23 * 60 + 59);
    const int form = p.ConsumeIntegralInRange(0, 2);

    char wall[32];
    std::snprintf(wall, sizeof wall, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string spec = wall;
    std::int64_t shift = 0;
    if (form == 1) {
        spec += "Z";
    } else if (form == 2) {
        char off[16];
        const int a = offset_min < 0 ? -offset_min : offset_min;
        std::snprintf(off, sizeof off, "%c%02d:%02d", offset_min < 0 ? '-' : '+', a / 60, a % 60);
        spec += off;
        // The offset is subtracted from the wall time: 2000-01-01T05:30:00+05:30 gives a shift of
        // 19800 and names the same instant as midnight UTC.
        shift = static_cast<std::int64_t>(offset_min) * 60;
    }

    std::tm norm = tm;
    // timegm normalizes out-of-range fields in place, so a day past the month's end comes back
    // with a changed day or month; for example, April 31 returns as May 1.
    const std::int64_t naive = timegm(&norm);
    const bool real_date = norm.tm_mday == tm.tm_mday && norm.tm_mon == tm.tm_mon;
    auto got = parse_time_spec_at(spec, now);
    // An impossible date must be rejected, whatever its offset or range.
    if (!real_date) {
        FUZZ_CHECK(!got.ok(), show(spec) + " is no calendar date");
        return;
    }
    const __int128 expected = static_cast<__int128>(naive) - shift;
    // Year 0, or the last moments of 9999 with a negative offset, can fall outside the range, and
    // then the spec must fail.
    if (in_range(expected)) {
        FUZZ_CHECK(got.ok() && *got == static_cast<std::int64_t>(expected),
                   show(spec) + " gave " + (got.ok() ? std::to_string(*got) : got.error().message) +
                       ", the calendar says " +
                       std::to_string(static_cast<std::int64_t>(expected)));
    } else {
        FUZZ_CHECK(!got.ok(), show(spec));
    }
}

}  // namespace

// Runs once before any input; with TZ set to UTC, local time matches timegm, so a bare wall-clock
// spec can be checked against it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "UTC0", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider p(data, size);
    // Half the inputs keep now in a bounded non-negative range; the rest take any int64, negative
    // values included.
    const std::int64_t now = p.ConsumeBool() ? p.ConsumeIntegralInRange<std::int64_t>(0, 4102444800)
                                             : p.ConsumeIntegral<std::int64_t>();
    check_relative(p, now);
    check_absolute(p, now);
    // Whatever bytes the two structured checks left become free text, which may only succeed with
    // an in-range instant and must otherwise fail with a message.
    const std::string any = p.ConsumeRemainingBytesAsString();
    auto got = parse_time_spec_at(any, now);
    if (got.ok())
        FUZZ_CHECK(in_range(*got), show(any) + " gave " + std::to_string(*got));
    else
        FUZZ_CHECK(!got.error().message.empty(), show(any));
    return 0;
}
