/*
 * Checks the UTF-8 helpers and the platform layer built on them: validation with lossy repair,
 * conversion to UTF-16, environment reads and writes, and paths with non-ASCII names. The lossy
 * and UTF-16 tables share the same replacement rule, so an invalid input gives the same count of
 * replacement characters in both. The environment and path tests run against the real process
 * environment and a temporary folder.
 */
#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "support/test_env.h"
#include "util/utf8.h"

namespace zarn {
namespace utf8_env_test {

TEST(Utf8, ValidityAndLossyReplacement) {
    struct Row {
        std::string in;
        bool valid;
        std::string lossy;
    };
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    // Each invalid byte that cannot begin a sequence becomes its own replacement, so the two-byte
    // overlong gives two; a well-begun sequence cut short gives one.
    const Row rows[] = {
        {"plain", true, "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         false, "a" + R + "b"},
        {"\xC0\xAF", false, R + R},          // overlong '/'
        {"\xED\xA0\x80", false, R + R + R},  // a surrogate encoded in UTF-8
        {"\xE1\x80", false, R},              // truncated at the end
        {"\xE1\x80"
         "A",
         false, R + "A"},                            // one replacement per maximal invalid part
        {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
    };
    for (const Row& r : rows) {
        EXPECT_EQ(utf8::is_valid(r.in), r.valid) << r.in;
        EXPECT_EQ(utf8::lossy(r.in), r.lossy) << r.in;
    }
    // Counts code points, not bytes: five bytes, one ASCII and one four-byte sequence, give 2.
    EXPECT_EQ(utf8::code_points("a\xF0\x9F\x98\x80").size(), 2u);
}

// Code points above the basic plane take two UTF-16 units; invalid input takes one unit per
// replacement, matching lossy.
TEST(Utf8, ToUtf16) {
    const std::vector<std::pair<std::string, std::u16string>> cases = {
        {"", u""},
        {"abc", u"abc"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xEF\xBF\xBF", u"\uFFFF"},            // last of the basic plane: one unit
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},  // above it: a surrogate pair
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},  // the highest code point
        {"a\xFF"
         "b",
         u"a\uFFFDb"},                            // invalid bytes are replaced
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is invalid UTF-8
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(utf8::to_utf16(in), want) << in;
}

// Unset gives no value, an empty setting gives an empty value that env_get_nonempty treats as
// absent, and a set value comes back byte for byte.
TEST(Environment, ThreeOutcomes) {
    testing::clean_environment();
    platform::env_unset("ZARN_T_VAR");
    EXPECT_FALSE(platform::env_get("ZARN_T_VAR").has_value());
    platform::env_set("ZARN_T_VAR", "");
    ASSERT_TRUE(platform::env_get("ZARN_T_VAR").has_value());
    EXPECT_EQ(*platform::env_get("ZARN_T_VAR"), "");
    EXPECT_FALSE(platform::env_get_nonempty("ZARN_T_VAR").has_value());
    platform::env_set("ZARN_T_VAR", "v\xC3\xA9");
    EXPECT_EQ(*platform::env_get("ZARN_T_VAR"), "v\xC3\xA9");
    bool listed = false;
    // Any matching pair in the listing counts, wherever it appears.
    for (const auto& [k, v] : platform::env_all())
        listed = listed || (k == "ZARN_T_VAR" && v == "v\xC3\xA9");
    EXPECT_TRUE(listed);
}

// The created file proves the converted name reaches the filesystem, not only the string round
// trip.
TEST(Paths, Utf8RoundTripAndOwnExecutable) {
    const std::string name = "d\xC3\xA9j\xC3\xA0-\xF0\x9F\x98\x80";
    EXPECT_EQ(platform::path_to_utf8(platform::u8path(name)), name);
    testing::TempDir tmp;
    const auto p = tmp.path() / platform::u8path(name);
    testing::write_file(p, "x");
    EXPECT_TRUE(std::filesystem::exists(p));
    const auto exe = platform::current_exe();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_TRUE(std::filesystem::is_regular_file(exe)) << platform::path_to_utf8(exe);
    EXPECT_EQ(exe.stem(), "zarn_unit_tests");
}

}  // namespace utf8_env_test
}  // namespace zarn
