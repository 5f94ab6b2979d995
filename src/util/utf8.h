#pragma once
// UTF-8 checks and lossy decoding, shared by every reader of outside text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::utf8 {

bool is_valid(std::string_view s);

// Invalid sequences are replaced by U+FFFD, one per maximal invalid subpart.
std::string lossy(std::string_view s);

// Code points of valid UTF-8 text (invalid input is decoded lossily first).
std::vector<char32_t> code_points(std::string_view s);

void append(std::string& out, char32_t cp);

}  // namespace zarn::utf8

namespace zarn::utf8 {
// Whether a code point has the Unicode White_Space property (line breaks included).
bool is_unicode_white_space(char32_t cp);
}  // namespace zarn::utf8

namespace zarn {
// `s` without leading and trailing Unicode white space; what lies inside is kept as it is.
// Invalid UTF-8 is never cut into: only whole white-space characters are removed.
std::string trim_unicode_white_space(std::string_view s);
}  // namespace zarn
