/*
 * Decodes UTF-8 strictly, one sequence at a time in decode_one, and builds validation, lossy
 * decoding, UTF-16 conversion and white-space trimming on that decoder. Each invalid stretch
 * becomes one U+FFFD per maximal invalid subpart, whose length decode_one reports in `bad`.
 * Because lossy and to_utf16 both go through code_points, they replace the same bytes in the same
 * way. trim_white_space decodes from both ends and stops at the first sequence that is not a valid
 * White_Space code point.
 */
#include "util/utf8.h"

namespace zarn::utf8 {
namespace {

// Decodes one sequence at s[i]; returns its length, or 0 when it is invalid (then `bad` is the
// length of the maximal invalid subpart to skip).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    bad = 1;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    // lo and hi bound the second byte: only the lead bytes E0, ED, F0 and F4 narrow it, which
    // refuses overlong three- and four-byte forms, U+D800 to U+DFFF, and anything above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms, so they fall to the else branch with continuation
    // bytes and F5 to FF; bad stays 1 there.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // A sequence cut short by the end of s is invalid too, and bad then covers the bytes read
        // so far.
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) return 0;
        cp = (cp << 6) | (b & 0x3F);
        // bad grows only past accepted bytes: E2 82 followed by 'A' fails at the 'A' with bad 2,
        // so lossy gives one U+FFFD and then 'A'.
        bad = k + 1;
    }
    (void)min;
    return len;
}

}  // namespace

bool is_valid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t bad;
        const std::size_t n = decode_one(s, i, cp, bad);
        // The first invalid sequence decides; an empty string is valid.
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append(std::string& out, char32_t cp) {
    // Shortest encoding chosen by range; in this file the values come from code_points, so they
    // are decoded code points or U+FFFD.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t bad;
        const std::size_t n = decode_one(s, i, cp, bad);
        if (n == 0) {
            out.push_back(0xFFFD);
            i += bad;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

std::string lossy(std::string_view s) {
    // Valid text is copied as it is, so only invalid text pays for decoding and encoding again.
    if (is_valid(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (char32_t cp : code_points(s)) append(out, cp);
    return out;
}

std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    for (char32_t cp : code_points(s)) {
        // Above U+FFFF the code point becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
        // giving 0xD83D and then 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

bool is_white_space(char32_t cp) {
    if (cp >= 0x09 && cp <= 0x0D) return true;
    if (cp >= 0x2000 && cp <= 0x200A) return true;
    switch (cp) {
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return false;
    }
}

std::string_view trim_white_space(std::string_view s, TrimSide side) {
    std::size_t begin = 0;
    if (side != TrimSide::End) {
        while (begin < s.size()) {
            char32_t cp;
            std::size_t bad;
            const std::size_t n = decode_one(s, begin, cp, bad);
            // An invalid sequence ends the leading trim just as a character that is not white
            // space does.
            if (n == 0 || !is_white_space(cp)) break;
            begin += n;
        }
    }
    std::size_t end = s.size();
    if (side != TrimSide::Start) {
        while (end > begin) {
            // The last sequence starts at the nearest byte that is not a continuation byte; a
            // white-space code point is at most three bytes long.
            std::size_t start = end - 1;
            // start > begin keeps the search out of what the front trim removed, and stepping back
            // over at most two continuation bytes reaches the lead byte of any three-byte
            // sequence.
            while (start > begin && end - start < 3 &&
                   (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
                --start;
            }
            char32_t cp;
            std::size_t bad;
            const std::size_t n = decode_one(s, start, cp, bad);
            // The decoded sequence must end exactly at end, or the trim stops. Example: "a"
            // followed by E3 80 80 (U+3000) steps start back to 1, decodes three bytes and leaves
            // "a".
            if (n != end - start || !is_white_space(cp)) break;
            end = start;
        }
    }
    return s.substr(begin, end - begin);
}

}  // namespace zarn::utf8
