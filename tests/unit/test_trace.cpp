/*
 * Checks how trace::enabled reads MIVO_TRACE: any set value except "0" and the empty string turns
 * tracing on, including "false" and a single space. A value that is not valid Unicode counts as
 * unset.
 */
#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/trace.h"
#include "support/test_env.h"

namespace zarn {
namespace trace_test {

TEST(TraceSwitch, Table) {
    testing::clean_environment();
    EXPECT_FALSE(trace::enabled());
    const std::pair<const char*, bool> rows[] = {
        {"1", true}, {"yes", true}, {"false", true}, {"00", true},
        {" ", true}, {"0", false},  {"", false},
    };
    for (const auto& [value, on] : rows) {
        platform::env_set("MIVO_TRACE", value);
        EXPECT_EQ(trace::enabled(), on) << "'" << value << "'";
    }
    platform::env_unset("MIVO_TRACE");
    EXPECT_FALSE(trace::enabled());
}

TEST(TraceSwitch, ValueThatIsNotUnicodeCountsAsUnset) {
    if (platform::is_windows()) GTEST_SKIP() << "Windows environments hold UTF-16";
    platform::env_set("MIVO_TRACE", "\xff\xfe");
    EXPECT_FALSE(trace::enabled());
    EXPECT_FALSE(platform::env_get("MIVO_TRACE").has_value());
}

}  // namespace trace_test
}  // namespace zarn
