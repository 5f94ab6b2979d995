#pragma once
// What every fuzz target shares: a property check that stops the run with a readable report (so
// libFuzzer saves the input), and small converters between fuzz bytes and text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zarn::fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line,
                                         const std::string& detail) {
    std::fprintf(stderr, "\nPROPERTY FAILED at %s:%d: %s\n", file, line, what);
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// Printable form of any bytes, for reports.
inline std::string show(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "\"";
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zarn::fuzz

#define FUZZ_CHECK(cond, detail)                                                              \
    do {                                                                                      \
        if (!(cond)) ::zarn::fuzz::property_failed(#cond, __FILE__, __LINE__, (detail));     \
    } while (0)
