#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "platform/lock.h"
#include "support/test_env.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zarn {
namespace file_lock_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef _WIN32
class FileLockTest : public testing::HomeTest {};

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
