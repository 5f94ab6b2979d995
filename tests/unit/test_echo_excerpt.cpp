// The echo commune's excerpt file: two runs never share one.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/home/zarnery.h"
#include "support/test_env.h"
#include "zarn/echo_commune.h"

namespace zarn::echo_commune {
namespace echo_excerpt_test {

namespace fs = std::filesystem;

class EchoExcerptFile : public testing::HomeTest {};

TEST_F(EchoExcerptFile, TwoRunsInTheSameSecondReserveTwoFiles) {
    // Both calls ask for the same second; the second reservation moves on to the next second's
    // path, and both files already exist on disk when returned.
    auto first = reserve_excerpt_file(1700000000);
    auto second = reserve_excerpt_file(1700000000);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*first, echo_input_path(1700000000));
    EXPECT_EQ(*second, echo_input_path(1700000001));
    EXPECT_TRUE(fs::exists(*first));
    EXPECT_TRUE(fs::exists(*second));
}

}  // namespace echo_excerpt_test
}  // namespace zarn::echo_commune
