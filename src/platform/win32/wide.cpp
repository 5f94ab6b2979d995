/*
 * Converts between the UTF-16 held in std::wstring and UTF-8 std::string. The two decoders walk
 * the code units, join a leading surrogate with the trailing one after it into a single code
 * point, and pass each code point to utf8::append. They differ only in what an unpaired surrogate
 * gives: nullopt for the strict one, U+FFFD for the other.
 */
#include "platform/win32/wide.h"

#include "util/utf8.h"

namespace zarn::platform::win {

std::optional<std::string> to_utf8_strict(const std::wstring& w) {
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t c = static_cast<char16_t>(w[i]);
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= w.size()) return std::nullopt;
            char32_t d = static_cast<char16_t>(w[i + 1]);
            if (d < 0xDC00 || d > 0xDFFF) return std::nullopt;
            // Worked example: the pair 0xD834, 0xDD1E gives 0x10000 + (0x34 << 10) + 0x11E =
            // 0x1D11E.
            c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        utf8::append(out, c);
    }
    return out;
}

std::string to_utf8(const std::wstring& w) {
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t c = static_cast<char16_t>(w[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size()) {
            char32_t d = static_cast<char16_t>(w[i + 1]);
            if (d >= 0xDC00 && d <= 0xDFFF) {
                utf8::append(out, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
                ++i;
                continue;
            }
        }
        // A leading surrogate that is last, or not followed by a trailing one, lands here too. The
        // unit after it is then read on its own.
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        utf8::append(out, c);
    }
    return out;
}

std::wstring to_wide(const std::string& s) {
    // wchar_t is 16 bits wide on Windows: the code units carry over one for one.
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    const std::u16string units = utf8::to_utf16(s);
    return std::wstring(units.begin(), units.end());
}

}  // namespace zarn::platform::win
