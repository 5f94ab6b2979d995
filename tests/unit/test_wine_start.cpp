#include "support/wine_start.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "support/test_env.h"

namespace zarn {
namespace wine_start_test {

namespace fs = std::filesystem;

// A test's own start goes again only when wine created no process, at most twice, and each time
// is noted where the Windows stage counts it, even from a test that cleaned its environment.
class WineStart : public testing::HomeTest {};

TEST_F(WineStart, OnlyAStartWineMadeNoProcessForGoesAgainAtMostTwiceAndEachIsNoted) {
    const bool win = platform::is_windows();
    const std::string no_process = "CreateProcessW failed: Windows error 1359";
    struct Case {
        std::vector<std::string> failures;  // the errors of the first starts, in order
        int calls;                          // starts made
        bool ok;
        int noted;  // lines in the stage's log
    };
    const Case cases[] = {
        {{}, 1, true, 0},
        {{no_process}, win ? 2 : 1, win, win ? 1 : 0},
        {{no_process, no_process}, win ? 3 : 1, win, win ? 2 : 0},
        // A third in a row is a fault to see, not to hide.
        {{no_process, no_process, no_process}, win ? 3 : 1, false, win ? 2 : 0},
        // Any other failure is the test's to judge: a missing program is no wine fault.
        {{"CreateProcessW failed: Windows error 2"}, 1, false, 0},
        {{no_process, "CreateProcessW failed: Windows error 2"}, win ? 2 : 1, false, win ? 1 : 0},
    };
    for (std::size_t row = 0; row < std::size(cases); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE("row " + std::to_string(row));
        const fs::path log = tmp() / ("wine-run-" + std::to_string(row) + ".log");
        platform::env_set("ZARN_WINE_RUN_LOG", platform::path_to_utf8(log));
        testing::clean_environment();

        int calls = 0;
        auto r = testing::started_as("child.exe go", [&]() -> Result<std::uint32_t> {
            const std::size_t k = static_cast<std::size_t>(calls++);
            if (k < c.failures.size()) return make_error(ErrorKind::Other, c.failures[k]);
            return 7u;
        });
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(r.ok(), c.ok);
        std::string expected;
        for (int i = 0; i < c.noted; ++i) {
            expected +=
                "child.exe go: wine created no process (Windows error 1359); started again\n";
        }
        EXPECT_EQ(fs::exists(log) ? testing::read_file(log) : "", expected);
    }
}

}  // namespace wine_start_test
}  // namespace zarn
