/*
 * Checks that whitespace trimming removes exactly the Unicode White_Space characters, from the
 * start, the end or both sides. Anything else stays in place, including bytes that do not decode.
 * A second test probes is_white_space directly with the full set and with near neighbours outside
 * it.
 */
#include <gtest/gtest.h>

#include "util/utf8.h"

namespace zarn {
namespace utf8_white_space_test {

using utf8::TrimSide;

TEST(Utf8WhiteSpace, TrimTable) {
    struct Case {
        std::string in;
        TrimSide side;
        std::string want;
    };
    const std::string ideo = "\xE3\x80\x80";  // U+3000
    const std::string nbsp = "\xC2\xA0";      // U+00A0
    const std::string nel = "\xC2\x85";       // U+0085
    const std::string zwsp = "\xE2\x80\x8B";  // U+200B, not White_Space
    const std::string e_acute = "\xC3\xA9";
    // Trimming stops at the first character outside the set, so inner spaces and the zero-width
    // space survive.
    const std::vector<Case> cases = {
        {"", TrimSide::Both, ""},
        {" \t\r\n\v\f", TrimSide::Both, ""},
        {ideo + "note" + ideo, TrimSide::Both, "note"},
        {nbsp + " a b " + nel, TrimSide::Both, "a b"},
        {"\xE2\x80\xA8x\xE2\x80\xAF", TrimSide::Both, "x"},  // U+2028 and U+202F
        {zwsp + "x" + zwsp, TrimSide::Both, zwsp + "x" + zwsp},
        {" x ", TrimSide::End, " x"},
        {" x ", TrimSide::Start, "x "},
        {"caf" + e_acute + ideo + "\n", TrimSide::End, "caf" + e_acute},
        // Undecodable bytes are text: a stray continuation byte or a cut sequence stays.
        {"x\x80 ", TrimSide::End, "x\x80"},
        {"x\xE3\x80", TrimSide::End, "x\xE3\x80"},
        {"\xA0x", TrimSide::Start, "\xA0x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(utf8::trim_white_space(c.in, c.side)), c.want) << c.in;
    }
}

// The rejected values sit right beside accepted ones or are invisible format characters, so a
// range drawn too wide fails here.
TEST(Utf8WhiteSpace, ExactlyTheWhiteSpaceSet) {
    std::vector<char32_t> yes = {0x9,  0xA,    0xB,    0xC,    0xD,    0x20,   0x85,
                                 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // The range adds 11 code points, making 25 accepted values in all.
    for (char32_t c = 0x2000; c <= 0x200A; ++c) yes.push_back(c);
    for (char32_t c : yes) EXPECT_TRUE(utf8::is_white_space(c)) << static_cast<std::uint32_t>(c);
    for (char32_t c :
         {0x8, 0xE, 0x1F, 0x21, 0x84, 0x86, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0x3001}) {
        EXPECT_FALSE(utf8::is_white_space(c)) << static_cast<std::uint32_t>(c);
    }
}

}  // namespace utf8_white_space_test
}  // namespace zarn
