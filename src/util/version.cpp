/*
 * Reads version text into a Version by splitting it at dots and reading each of the three parts
 * with parse_part.
 */
#include "util/version.h"

namespace zarn {
namespace {

std::optional<std::uint32_t> parse_part(std::string_view part) {
    // One leading '+' is dropped; "+" alone is refused because it leaves nothing.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // The check runs after every digit, so value stays at most 0xFFFFFFFF * 10 + 9 and cannot
        // wrap; "4294967296" is refused.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    std::uint32_t parts[3];
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.');
        const bool last = i == 2;
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        auto part = parse_part(last ? text : text.substr(0, dot));
        if (!part) return std::nullopt;
        parts[i] = *part;
        if (!last) text.remove_prefix(dot + 1);
    }
    return Version{parts[0], parts[1], parts[2]};
}

}  // namespace zarn
