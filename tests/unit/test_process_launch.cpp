#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/process_reaper.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace process_launch_test {

namespace fs = std::filesystem;

class ProcessLaunch : public testing::HomeTest {};

// A recorded pid is the process we launched only while its launch still shows: its own
// arguments where the system gives them out, else a creation time before the record was written.
TEST_F(ProcessLaunch, RecognisesOnlyTheProcessThatWasLaunchedAndRecorded) {
    testing::ProcessReaper reaper(home());
    platform::SpawnSpec spec;
    spec.exe = testing::fake_exe("zarn_test_child");
    spec.args = {"sleep", "60000", "--", "t"};
    auto child = testing::start_child(spec);
    ASSERT_TRUE(child.ok()) << child.error().message;
    reaper.track(*child);
    const fs::path record = tmp() / "launch.pid";
    testing::write_file(record, std::to_string(*child));

    // The detached start returns before the child has put its own program in place.
    EXPECT_TRUE(testing::eventually(
        [&] {
            return platform::process_launched_as(*child, {"sleep", "60000", "--", "t"}, record);
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(platform::process_launched_as(*child, {"sleep"}, record));
    if (platform::is_windows()) {
        // A record older than the process: the pid was taken over after the record was written.
        fs::last_write_time(record, fs::last_write_time(record) - std::chrono::hours(1));
        EXPECT_FALSE(platform::process_launched_as(*child, {"sleep"}, record));
    } else {
        EXPECT_FALSE(platform::process_launched_as(*child, {"sleep", "60000", "--", "u"}, record));
        EXPECT_FALSE(
            platform::process_launched_as(*child, {"sleep", "60000", "--", "t", "x"}, record));
    }
    for (std::uint32_t pid : {0u, 4294967295u}) {
        EXPECT_FALSE(platform::process_launched_as(pid, {}, record)) << pid;
    }
    reaper.end_all();
    EXPECT_FALSE(platform::process_launched_as(*child, {"sleep"}, record));
}

}  // namespace process_launch_test
}  // namespace zarn
