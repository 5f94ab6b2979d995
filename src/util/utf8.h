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

// Whether a code point is in the Unicode White_Space set (tab to carriage return, blank, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t cp);

enum class TrimSide { Both, Start, End };

// `s` without the White_Space code points at the given ends. Bytes that are not valid UTF-8
// count as text, never as white space, so nothing undecodable is ever cut.
std::string_view trim_white_space(std::string_view s, TrimSide side = TrimSide::Both);

}  // namespace zarn::utf8
