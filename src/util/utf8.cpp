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
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2; cp = b0 & 0x1F; min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3; cp = b0 & 0x0F; min = 0x800;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4; cp = b0 & 0x07; min = 0x10000;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) return 0;
        cp = (cp << 6) | (b & 0x3F);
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
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append(std::string& out, char32_t cp) {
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
    if (is_valid(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (char32_t cp : code_points(s)) append(out, cp);
    return out;
}

}  // namespace zarn::utf8

namespace zarn::utf8 {

bool is_unicode_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace zarn::utf8

namespace zarn {
namespace {

// The white-space character that ends at `end` (exclusive), as its byte length; 0 when the
// bytes before `end` are not one.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        const std::string_view piece = s.substr(end - len, len);
        if (!utf8::is_valid(piece)) continue;
        const auto cps = utf8::code_points(piece);
        if (cps.size() == 1) return utf8::is_unicode_white_space(cps[0]) ? len : 0;
    }
    return 0;
}

std::size_t white_space_at(std::string_view s, std::size_t pos) {
    for (std::size_t len = 1; len <= 3 && pos + len <= s.size(); ++len) {
        const std::string_view piece = s.substr(pos, len);
        if (!utf8::is_valid(piece)) continue;
        const auto cps = utf8::code_points(piece);
        if (cps.size() == 1) return utf8::is_unicode_white_space(cps[0]) ? len : 0;
    }
    return 0;
}

}  // namespace

std::string trim_unicode_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t n = white_space_at(s, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t n = white_space_before(s.substr(begin), end - begin);
        if (n == 0) break;
        end -= n;
    }
    return std::string(s.substr(begin, end - begin));
}

}  // namespace zarn
