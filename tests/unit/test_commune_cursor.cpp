// The commune cursor: what it reads as, and that it never moves back.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/home/zarnery.h"
#include "common/host/commune_cursor.h"
#include "support/test_env.h"

namespace zarn {
namespace commune_cursor_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class CommuneCursor : public testing::HomeTest {};

TEST_F(CommuneCursor, ReadsZeroUnlessANumberAndNeverMovesBack) {
    // With the perch folder present but no cursor file written yet, the read gives 0.
    fs::create_directories(perch_dir("selfa"));
    const auto cursor = last_commune_epoch_path("selfa");
    EXPECT_EQ(read_commune_cursor("selfa"), 0);
    // Only a whole decimal number, optionally negative, is taken: "-5" reads as -5, while trailing
    // junk ("12x"), a bare sign or empty text reads as 0.
    for (auto [text, value] : std::vector<std::pair<std::string, std::int64_t>>{
             {"1713600000", 1713600000}, {"-5", -5}, {"abc", 0}, {"", 0}, {"12x", 0}, {"-", 0}}) {
        write_file(cursor, text);
        EXPECT_EQ(read_commune_cursor("selfa"), value) << text;
    }
    // Advancing to 1000 while the file holds 2000 leaves it untouched; only a larger value, 3000
    // here, replaces the stored text.
    write_file(cursor, "2000");
    advance_commune_cursor("selfa", 1000);
    EXPECT_EQ(read_file(cursor), "2000");
    advance_commune_cursor("selfa", 3000);
    EXPECT_EQ(read_file(cursor), "3000");
}

}  // namespace commune_cursor_test
}  // namespace zarn
