/*
 * Checks which agent ids validate_agent_id accepts, its exact rejection text, and how perch ids
 * extend a valid id with the "-psyche" suffix.
 */
#include <gtest/gtest.h>

#include "common/home/id_validate.h"

namespace zarn {
namespace id_validate_test {

TEST(AgentId, AcceptsTheAllowedAlphabetUpTo64) {
    for (const std::string& id : std::vector<std::string>{"alpha", "alpha-1", "a_b_c", "A1",
                                                          "X-Y-Z-9", std::string(64, 'z')}) {
        EXPECT_TRUE(validate_agent_id(id).ok()) << id;
    }
}

TEST(AgentId, RejectsWithTheExactText) {
    std::vector<std::string> bad = {"", std::string(65, 'x'), "../x"};
    // Each listed character is put between two letters, so the only thing wrong with the id is
    // that one character.
    for (char c : std::string("/\\ ;|&$`\"'.\n")) bad.push_back(std::string("a") + c + "b");
    // The explicit length keeps the embedded null byte, which the literal alone would cut off.
    bad.push_back(std::string("a\0b", 3));
    bad.push_back("caf\xC3\xA9");
    for (const auto& id : bad) {
        auto r = validate_agent_id(id);
        ASSERT_FALSE(r.ok()) << id;
        EXPECT_EQ(r.error().message,
                  "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}");
    }
}

// The suffix is checked on its own: a 64-character id plus the suffix passes, while 65 characters
// or a dot before it fails, and the suffix alone is not a psyche id.
TEST(AgentId, PsycheIdsAreAValidIdPlusSuffix) {
    EXPECT_TRUE(is_valid_perch_id(std::string(64, 'a') + "-psyche"));  // 71 characters
    EXPECT_TRUE(is_psyche_id("a1-psyche"));
    EXPECT_FALSE(is_psyche_id("-psyche"));
    EXPECT_FALSE(is_valid_perch_id(std::string(65, 'a') + "-psyche"));
    EXPECT_FALSE(is_valid_perch_id("a.b-psyche"));
}

}  // namespace id_validate_test
}  // namespace zarn
