/*
 * Checks how append_log_line rotates the log. Each case seeds a fresh temporary directory with an
 * optional log and an optional older copy, appends one line under a 16-byte limit, and compares
 * both files. The size test looks at the log before the append, so a log can end above the limit
 * until the next append moves it aside.
 */
#include "common/live/log_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace zarn {
namespace log_file_test {

using testing::read_file;
using testing::write_file;

TEST(LogFile, MovesAsideOnlyPastItsLimitAndStartsAfresh) {
    struct Case {
        const char* name;
        std::optional<std::string> log;    // the log before the append (nullopt: none)
        std::optional<std::string> aside;  // an older log moved aside before
        std::string after;                 // the log after appending "new\n"
        std::optional<std::string> aside_after;
    };
    // The limit is this string's length, 16. A 16-byte log is at the limit but not past it, so it
    // takes the line and grows to 20 bytes. A 17-byte log is moved to the .1 name, replacing any
    // older copy, and the line starts a new log.
    const std::string full(16, 'x');  // the limit below
    const std::vector<Case> cases = {
        {"no log yet", std::nullopt, std::nullopt, "new\n", std::nullopt},
        {"well below the limit", "old\n", std::nullopt, "old\nnew\n", std::nullopt},
        {"exactly at the limit", full, std::nullopt, full + "new\n", std::nullopt},
        {"one byte past the limit", full + "y", std::nullopt, "new\n", full + "y"},
        {"past the limit, an older log aside", full + "y", "older\n", "new\n", full + "y"},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        const auto log = dir.path() / "wrapper.log";
        const auto aside = dir.path() / "wrapper.log.1";
        if (c.log) write_file(log, *c.log);
        if (c.aside) write_file(aside, *c.aside);
        append_log_line(log, "new\n", full.size());
        EXPECT_EQ(read_file(log), c.after) << c.name;
        if (c.aside_after) {
            EXPECT_EQ(read_file(aside), *c.aside_after) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(aside)) << c.name;
        }
    }
}

}  // namespace log_file_test
}  // namespace zarn
