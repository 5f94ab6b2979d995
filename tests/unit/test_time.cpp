/*
 * Tests the time helpers: relative_time's coarse age buckets, zone labels and UTC offset text, and
 * the conversions between civil dates and day counts. It also covers local-time formatting and
 * resolution under several TZ settings. The zone-dependent cases use the LocalZone fixture, which
 * sets TZ and calls tzset before the calls under test so the C library rereads the zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "util/time.h"

namespace zarn {
namespace time_test {

// Each bucket starts at its unit: 60 s is 1m, 3600 is 1h, 86400 is 1d, and 604800 is 1w. 2592000
// (30 days) is 1mo and 31536000 (365 days) is 1y. A value just below a boundary floors into the
// smaller unit, and a `then` later than `now` reads as 0s.
TEST(RelativeTime, BucketEdges) {
    struct Row {
        std::int64_t then, now;
        const char* text;
    };
    const Row rows[] = {
        {0, 30, "30s ago"},
        {0, 59, "59s ago"},
        {1000, 1000, "0s ago"},
        {2000, 1000, "0s ago"},
        {0, 60, "1m ago"},
        {0, 300, "5m ago"},
        {0, 3599, "59m ago"},
        {0, 3600, "1h ago"},
        {0, 10800, "3h ago"},
        {0, 86399, "23h ago"},
        {0, 86400, "1d ago"},
        {0, 172800, "2d ago"},
        {0, 604799, "6d ago"},
        {0, 604800, "1w ago"},
        {0, 1209600, "2w ago"},
        {0, 28 * 86400, "4w ago"},
        {0, 2591999, "4w ago"},
        {0, 2592000, "1mo ago"},
        {0, 5184000, "2mo ago"},
        {0, 364 * 86400, "12mo ago"},
        {0, 31535999, "12mo ago"},
        {0, 31536000, "1y ago"},
        {0, 63072000, "2y ago"},
        // Saturation at the ends of the range instead of wrapping.
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
         "292471208677y ago"},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
         "0s ago"},
    };
    // In the first saturation row the difference is clamped to INT64_MAX seconds, and
    // 9223372036854775807 / 31536000 floors to 292471208677 years.
    for (const Row& r : rows)
        EXPECT_EQ(relative_time(r.then, r.now), r.text) << r.then << " " << r.now;
}

// Only the two Pacific offsets keep a name; every other zone is told by its true offset.
TEST(ZoneLabel, OffsetRule) {
    struct Row {
        std::int64_t offset;
        const char* label;
    };
    // Offsets are seconds east of UTC. -28860 is eight hours and one minute west, one minute off
    // PST, so it gets a numeric label. Likewise -25140, 6 h 59 min west, is one minute off PDT.
    const Row rows[] = {
        {-28800, "PST"},       {-25200, "PDT"},       {0, "UTC"},
        {3600, "UTC+01:00"},   {7200, "UTC+02:00"},   {-18000, "UTC-05:00"},
        {19800, "UTC+05:30"},  {-34200, "UTC-09:30"}, {50400, "UTC+14:00"},
        {-43200, "UTC-12:00"}, {-28860, "UTC-08:01"}, {-25140, "UTC-06:59"},
    };
    for (const Row& r : rows) EXPECT_EQ(zone_label(r.offset), r.label) << r.offset;
}

// Zero is written with a plus sign, and negative half-hour offsets keep their minutes: -34200 s is
// 9 h 30 min.
TEST(UtcOffsetText, SignsAndZero) {
    EXPECT_EQ(format_utc_offset(0), "+00:00");
    EXPECT_EQ(format_utc_offset(19800), "+05:30");
    EXPECT_EQ(format_utc_offset(-25200), "-07:00");
    EXPECT_EQ(format_utc_offset(-34200), "-09:30");
}

// Day 0 is the epoch day and earlier days are negative. The loop checks that civil_from_days and
// days_from_civil undo each other for day counts from far negative to far positive.
TEST(Calendar, CivilRoundTrip) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    for (std::int64_t d : {-800000LL, -1LL, 0LL, 11016LL, 20000LL, 2932896LL}) {
        const CivilDate c = civil_from_days(d);
        EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
    }
    // The leap-year rows cover the century rule: a year divisible by 100 is a leap year only when
    // it is also divisible by 400.
    EXPECT_TRUE(is_valid_date(2024, 2, 29));
    EXPECT_FALSE(is_valid_date(2023, 2, 29));
    EXPECT_FALSE(is_valid_date(1900, 2, 29));
    EXPECT_TRUE(is_valid_date(2000, 2, 29));
    EXPECT_FALSE(is_valid_date(2024, 4, 31));
    EXPECT_FALSE(is_valid_date(2024, 13, 1));
}

// Time-zone tests change TZ, which a wine process ignores: POSIX only. Each test runs in its own
// process, so the zone does not leak.
class LocalZone : public ::testing::Test {
  protected:
    // Skipping in SetUp also skips the test body, so TZ is never changed on Windows builds.
    void SetUp() override {
        if (platform::is_windows()) GTEST_SKIP() << "wine ignores TZ";
    }
    // tzset makes the C library reread TZ; without it, local-time conversions could keep using the
    // previous zone.
    void use(const char* tz) {
        platform::env_set("TZ", tz);
        tzset();
    }
};

// Only the Los Angeles times get the PST and PDT names; Paris and Kolkata show numeric offsets
// under zone_label's rule.
TEST_F(LocalZone, FormatTimestampLabels) {
    use("America/Los_Angeles");
    // 2026-01-01 08:00:00 UTC is midnight in Los Angeles, winter time.
    EXPECT_EQ(format_timestamp_at(1767254400), "2026-01-01 00:00:00 PST");
    EXPECT_EQ(format_timestamp_at(1782918000), "2026-07-01 08:00:00 PDT");
    use("Europe/Paris");
    EXPECT_EQ(format_timestamp_at(1767254400), "2026-01-01 09:00:00 UTC+01:00");
    EXPECT_EQ(format_timestamp_at(1782918000), "2026-07-01 17:00:00 UTC+02:00");
    use("Asia/Kolkata");
    EXPECT_EQ(format_timestamp_at(1767254400), "2026-01-01 13:30:00 UTC+05:30");
    // The UTC check fixes the shape of format_timestamp: 19 characters of date and time plus "
    // UTC", 23 in all.
    use("UTC");
    const std::string now = format_timestamp();
    EXPECT_EQ(now.size(), 23u);
    EXPECT_EQ(now.substr(19), " UTC");
}

// rfc3339_local writes a numeric offset where format_timestamp_at would print a name, so the same
// zone reads -07:00 in summer and -08:00 in winter.
TEST_F(LocalZone, Rfc3339OfInstants) {
    use("UTC");
    EXPECT_EQ(rfc3339_local(0), "1970-01-01T00:00:00+00:00");
    use("Asia/Kolkata");
    EXPECT_EQ(rfc3339_local(1713600000), "2024-04-20T13:30:00+05:30");
    use("America/Los_Angeles");
    EXPECT_EQ(rfc3339_local(1713600000), "2024-04-20T01:00:00-07:00");
    EXPECT_EQ(rfc3339_local(1767254400), "2026-01-01T00:00:00-08:00");
}

// resolve_local reports how many instants a local wall time maps to. It gives 0 in the spring gap
// and 1 for an ordinary time. In the autumn overlap it gives 2, with `first` the earlier: the two
// results differ by 3600 s.
TEST_F(LocalZone, ResolveLocalGapsAndOverlaps) {
    use("America/Los_Angeles");
    // 2026-03-08 02:30 does not exist; 2026-11-01 01:30 happens twice.
    EXPECT_EQ(resolve_local(2026, 3, 8, 2, 30, 0).count, 0);
    const auto twice = resolve_local(2026, 11, 1, 1, 30, 0);
    ASSERT_EQ(twice.count, 2);
    EXPECT_EQ(twice.first, 1793521800);   // 08:30 UTC, summer time
    EXPECT_EQ(twice.second, 1793525400);  // 09:30 UTC, winter time
    const auto once = resolve_local(2026, 1, 1, 0, 0, 0);
    ASSERT_EQ(once.count, 1);
    EXPECT_EQ(once.first, 1767254400);
}

}  // namespace time_test
}  // namespace zarn
