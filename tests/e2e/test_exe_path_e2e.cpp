#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "common/process/spawn.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace exe_path_e2e_test {

// Once the running file has been replaced or removed, Linux marks its link " (deleted)"; the
// path we report must still be the file's own name, since the hand-over compares it with the
// installed versions.
TEST(OwnExecutable, PathSurvivesTheFileBeingRemoved) {
    if (platform::is_windows()) GTEST_SKIP() << "a running .exe cannot be removed on Windows";
    testing::TempDir tmp;
    const auto copy = tmp.path() / "child-copy";
    std::filesystem::copy_file(testing::fake_exe("zarn_test_child"), copy);
    auto run = std::async(std::launch::async, [&] {
        return testing::started(copy, [&] {
            return spawn_capture_no_inherit(copy, {"sleep", "1500", "exe"}, {});
        });
    });
    // Removed only once it runs: a file removed before the start would just be missing.
    const auto copy_runs = [] {
        const auto table = platform::process_snapshot();
        if (!table) return false;
        for (const auto& [pid, info] : *table) {
            for (const auto& name : info.names) {
                if (name == "child-copy") return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(testing::eventually(copy_runs));
    std::filesystem::remove(copy);
    auto r = run.get();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, platform::path_to_utf8(copy) + "\n");
}

TEST(OwnExecutable, ChildReportsItsOwnPath) {
    auto r = testing::started(testing::fake_exe("zarn_test_child"), [&] {
        return spawn_capture_no_inherit(testing::fake_exe("zarn_test_child"), {"exe"}, {});
    });
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(std::filesystem::equivalent(platform::u8path(r->out.substr(0, r->out.size() - 1)),
                                            testing::fake_exe("zarn_test_child")));
}

}  // namespace exe_path_e2e_test
}  // namespace zarn
