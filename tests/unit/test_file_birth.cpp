// A file's creation time, read without opening the file.
#include "platform/file_birth.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/clock.h"
#include "support/test_env.h"

namespace zarn {
namespace file_birth_test {

namespace fs = std::filesystem;

TEST(FileBirth, ANewFileWasBornNowAndAMissingOneIsNotFound) {
    testing::TempDir tmp;
    const fs::path p = tmp.path() / "f";
    const std::int64_t before = now_unix();
    std::ofstream(p) << "x";
    auto b = platform::file_birth_time(p);
    ASSERT_TRUE(b.ok()) << b.error().message;
    // The file clock may lag the wall clock by a tick, and whole seconds are floored.
    EXPECT_GE(b->time.seconds, before - 2);
    EXPECT_LE(b->time.seconds, now_unix() + 1);
    EXPECT_LT(b->time.nanos, 1000000000u);

    for (const fs::path& missing : {tmp.path() / "absent", tmp.path() / "no-folder" / "f"}) {
        auto r = platform::file_birth_time(missing);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.kind(), ErrorKind::NotFound) << missing;
    }
}

}  // namespace file_birth_test
}  // namespace zarn
