#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "platform/lock.h"
#include "support/link_targets.h"
#include "support/test_env.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zarn {
namespace file_lock_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileLockTest : public testing::HomeTest {};

// A lock file stays in place for good, so a link in its place is refused, never followed: the
// lock would otherwise create, or hold open, whatever the link leads to. The refusal comes at
// once, not after the wait a held lock gets.
TEST_F(FileLockTest, ALinkInTheLockFilesPlaceIsRefusedAtOnce) {
    std::string skipped;
    for (const testing::LinkTarget kind : testing::link_targets(&skipped)) {
        const auto target = testing::make_link_target(kind, tmp() / "user");
        const fs::path lock = home() / "record.lock";
        testing::plant_link(lock, target);
        const auto started = std::chrono::steady_clock::now();
        auto got = platform::FileLock::acquire(lock, 20s);
        EXPECT_EQ(got.ok() ? ErrorKind::Other : got.kind(), ErrorKind::Io) << target.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << target.what;
        EXPECT_TRUE(fs::is_symlink(lock)) << target.what;
        EXPECT_TRUE(testing::target_untouched(target)) << target.what;
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

#ifdef _WIN32

// A program holding the lock file open without sharing it (a scanner, a backup) only delays a
// waiting caller: the wait goes on and takes the lock once that program lets go.
TEST_F(FileLockTest, AFileOpenedUnsharedElsewhereDelaysTheWaitInsteadOfFailingIt) {
    const fs::path path = home() / "unshared.lock";
    fs::create_directories(home());
    HANDLE other = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);

    auto now = platform::FileLock::try_acquire(path);
    ASSERT_FALSE(now.ok());
    EXPECT_EQ(now.kind(), ErrorKind::Timeout) << now.error().message;

    auto waiter = std::async(std::launch::async, [&] {
        auto got = platform::FileLock::acquire(path, 20s);
        return got.ok() ? std::string() : got.error().message;
    });
    CloseHandle(other);
    EXPECT_EQ(waiter.get(), "");
}
#endif

}  // namespace file_lock_test
}  // namespace zarn
