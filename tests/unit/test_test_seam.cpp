/*
 * Tests the environment seams that let a test shorten a production time limit or lower a count. A
 * value takes effect only when it is a plain decimal whole number of at least one, and at most the
 * limit once it is read in its unit. Any other value leaves the production limit in place. The
 * parsing helpers shortened_limit and shortened_count are checked table by table. Then each real
 * seam reader is driven through platform::env_set, with testing::clean_environment resetting the
 * environment first.
 */
#include "platform/test_seam.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/live/claude_client.h"
#include "common/live/inflight_record.h"
#include "common/live/service_loop.h"
#include "common/messaging/drop_files.h"
#include "platform/env.h"
#include "support/test_env.h"
#include "zarn/echo_commune.h"

namespace zarn {
namespace test_seam_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The value is read as a count of `unit` and bounded by `limit`. For example, "4999" in
// milliseconds against five seconds gives 4999 ms, while "5001" is above 5000 ms and falls back to
// the limit. A sign, spaces, a fraction, zero, or a number too big for the type all fall back too.
TEST(TestSeam, OnlyAWholeNumberOfUnitsUpToTheLimitShortensIt) {
    struct Case {
        std::optional<std::string> value;
        milliseconds unit;
        milliseconds limit;
        milliseconds expected;
    };
    // Leading zeros are read as ordinary decimal digits, so "007" is seven seconds, but a leading
    // "+" or a surrounding space rejects the whole value.
    const Case cases[] = {
        {std::nullopt, seconds(1), seconds(60), seconds(60)},
        {"", seconds(1), seconds(60), seconds(60)},
        {"1", seconds(1), seconds(60), seconds(1)},
        {"007", seconds(1), seconds(60), seconds(7)},
        {"0", seconds(1), seconds(60), seconds(60)},
        {"-1", seconds(1), seconds(60), seconds(60)},
        {"+5", seconds(1), seconds(60), seconds(60)},
        {"1.5", seconds(1), seconds(60), seconds(60)},
        {" 2", seconds(1), seconds(60), seconds(60)},
        {"2 ", seconds(1), seconds(60), seconds(60)},
        {"60", seconds(1), seconds(60), seconds(60)},
        {"59", seconds(1), seconds(60), seconds(59)},
        {"61", seconds(1), seconds(60), seconds(60)},
        {"86400", seconds(1), seconds(60), seconds(60)},
        {"99999999999999999999", seconds(1), seconds(60), seconds(60)},
        // Milliseconds against a limit of seconds: the bound is the limit, not its unit.
        {"4999", milliseconds(1), seconds(5), milliseconds(4999)},
        {"5000", milliseconds(1), seconds(5), seconds(5)},
        {"5001", milliseconds(1), seconds(5), seconds(5)},
        {"950400000", milliseconds(1), seconds(5), seconds(5)},
        {"31536000000", milliseconds(1), seconds(900), seconds(900)},
        {"18446744073709551617", milliseconds(1), seconds(900), seconds(900)},
    };
    for (const auto& c : cases) {
        // The message prints the raw value, or "(unset)", and the limit in milliseconds, so a
        // failing row can be found in the table.
        EXPECT_EQ(platform::shortened_limit(c.value, c.limit, c.unit), c.expected)
            << c.value.value_or("(unset)") << " against " << c.limit.count() << " ms";
    }
}

// The same rule applies to plain counts with no unit: "0100" lowers 4096 to 100. The rows at the
// top of size_t show that one past its maximum is rejected rather than wrapped, while the maximum
// minus one is still taken.
TEST(TestSeam, ACountIsOnlyLoweredByAWholeNumberUpToItsLimit) {
    struct Case {
        std::optional<std::string> value;
        std::size_t limit;
        std::size_t expected;
    };
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    const Case cases[] = {
        {std::nullopt, 4096, 4096},
        {"", 4096, 4096},
        {"1", 4096, 1},
        {"0100", 4096, 100},
        {"4095", 4096, 4095},
        {"4096", 4096, 4096},
        {"4097", 4096, 4096},
        {"40960", 4096, 4096},
        {"0", 4096, 4096},
        {"-1", 4096, 4096},
        {"1e3", 4096, 4096},
        {" 5", 4096, 4096},
        {"99999999999999999999999", 4096, 4096},
        {"18446744073709551615", most, most},
        {"18446744073709551616", most, most},
        {"18446744073709551614", most, most - 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::shortened_count(c.value, c.limit), c.expected)
            << c.value.value_or("(unset)") << " against " << c.limit;
    }
}

// Every seam of the tool, read as the tool reads it: a value past its production limit (one
// left in a shell, say) never lengthens it, and a shorter one takes effect.
TEST(TestSeam, EverySeamOnlyShortensItsLimit) {
    // Each seam pairs its environment variable with the reader the tool calls, so the test goes
    // through the same parse the tool uses.
    struct Seam {
        const char* name;
        std::function<milliseconds()> read;
        milliseconds limit;
        std::string shorter;  // a value the seam takes, in its own unit
        milliseconds shortened;
    };
    // Each shorter value is in its seam's own unit: SERVICE_CYCLE_ENV is read in seconds, so "2"
    // is two seconds, while the other three here take milliseconds.
    const std::vector<Seam> seams = {
        {CLIENT_LIMIT_TEST_ENV, client_time_limit, CLIENT_TIME_LIMIT, "4000", milliseconds(4000)},
        {DROP_REPEAT_TEST_ENV, drop_repeat_interval, DROP_REPEAT_INTERVAL, "300",
         milliseconds(300)},
        {SERVICE_CYCLE_ENV, service_cycle, SERVICE_CYCLE, "2", seconds(2)},
        {echo_commune::JOB_LIMIT_TEST_ENV.data(), echo_commune::job_time_limit,
         echo_commune::JOB_TIME_LIMIT, "1500", milliseconds(1500)},
    };
    for (const auto& s : seams) {
        // Resetting before each seam keeps the previous seam's variable from leaking into this
        // seam's unset reading.
        testing::clean_environment();
        EXPECT_EQ(s.read(), s.limit) << s.name << " unset";
        // "0" and "abc" fail the parse, and the two large numbers are expected to exceed each of
        // these production limits, so all four leave the limit unchanged.
        for (const char* longer : {"31536000000", "950400000", "0", "abc"}) {
            platform::env_set(s.name, longer);
            EXPECT_EQ(s.read(), s.limit) << s.name << "=" << longer;
        }
        platform::env_set(s.name, s.shorter);
        EXPECT_EQ(s.read(), s.shortened) << s.name << "=" << s.shorter;
    }
}

// The byte bound follows the count rule: values above MAX_INFLIGHT_FILE_BYTES, zero, and
// non-numbers leave it alone, and a smaller positive value such as 4096 lowers it.
TEST(TestSeam, TheInflightBoundSeamOnlyLowersTheBound) {
    testing::clean_environment();
    EXPECT_EQ(inflight_write_bound(), MAX_INFLIGHT_FILE_BYTES);
    for (const char* higher : {"67108865", "999999999999", "0", "abc"}) {
        platform::env_set(INFLIGHT_BOUND_TEST_ENV, higher);
        EXPECT_EQ(inflight_write_bound(), MAX_INFLIGHT_FILE_BYTES) << higher;
    }
    platform::env_set(INFLIGHT_BOUND_TEST_ENV, "4096");
    EXPECT_EQ(inflight_write_bound(), 4096u);
    // Cleared again at the end so the lowered bound does not carry into later tests in the same
    // process.
    testing::clean_environment();
}

}  // namespace test_seam_test
}  // namespace zarn
