#pragma once
// The number forms the command line accepts. Deliberately strict: a base-0 reader would take
// "010" as octal and wrap "-5" around, and neither may reach a runner as a number.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarn::cli {

// Decimal digits with at most one leading '+'; any value from 0 to 2^64-1.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Decimal digits with at most one leading '+' or '-', read as a signed 64-bit number that must lie
// from 0 to 2^32-1 (so '-' passes only in front of zero).
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace zarn::cli
