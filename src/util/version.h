#pragma once
// Version numbers as the plugin's install folders are named: three plain numbers.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zarn {

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

// Exactly three dot-separated parts, each one or more ASCII digits after an optional single "+",
// each fitting 32 bits; leading zeros are fine. Nothing else is a version.
std::optional<Version> parse_version(std::string_view text);

// This build's own version, "1.2.3". Defined in a file the build generates, so that a new
// version number recompiles that file alone.
const char* tool_version();

}  // namespace zarn
