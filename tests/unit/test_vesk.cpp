/*
 * Checks how the vesk executable is located under the home folder and how an incoming message is
 * framed with a header line.
 */
#include <gtest/gtest.h>

#include "common/home/vesk.h"
#include "platform/fs.h"
#include "support/shortcuts.h"
#include "support/test_env.h"

namespace zarn {
namespace vesk_test {

namespace fs = std::filesystem;

class VeskTest : public testing::HomeTest {};

// Even when the lookup fails, creation leaves the bin folder behind.
TEST_F(VeskTest, MissingExecutableIsNotFoundAndTheBinFolderIsMade) {
    ASSERT_FALSE(fs::exists(home()));
    auto v = Vesk::create();
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.kind(), ErrorKind::NotFound);
    const fs::path expected = home() / "bin" / "vesk.exe";
    EXPECT_EQ(v.error().message, "vesk.exe not found at " + platform::path_to_utf8(expected));
    EXPECT_TRUE(fs::is_directory(home() / "bin"));
}

TEST_F(VeskTest, AnyEntryAtThePathIsFound) {
    fs::create_directories(home() / "bin" / "vesk.exe");  // existence alone counts
    auto v = Vesk::create();
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_EQ(v->path(), home() / "bin" / "vesk.exe");
}

TEST(VeskFrame, HeaderThenTheBodyUntouched) {
    const std::string framed = frame_message("alpha", "hello world");
    EXPECT_EQ(framed, "--- [INCOMING] message from alpha ---\nhello world");
    // The header line takes 38 bytes, including its line feed, and the body takes 11, which gives
    // 49.
    EXPECT_EQ(framed.size(), 49u);
    // The leading spaces and the final line feed of the body are kept.
    EXPECT_EQ(frame_message("b", "  two\nlines\n"),
              "--- [INCOMING] message from b ---\n  two\nlines\n");
}

}  // namespace vesk_test
}  // namespace zarn
