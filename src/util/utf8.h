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

// UTF-16 for the Windows interfaces (invalid input is decoded lossily first); code points above
// the Basic Multilingual Plane become surrogate pairs.
std::u16string to_utf16(std::string_view s);

}  // namespace zarn::utf8
