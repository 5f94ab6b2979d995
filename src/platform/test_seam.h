#pragma once
// Test seams: environment variables through which the tests shorten a limit of the tool. A seam
// may only shorten: one left set in someone's shell can then never make the tool wait longer or
// lift a bound. Every seam is read here, so that rule holds in one place.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::platform {

// `limit`, or the shorter limit that `value` gives: a whole number of `unit`s (decimal digits
// only) from 1 up to `limit` itself. Anything else (unset, empty, signs, blanks, zero, a number
// past the limit or past any range) leaves `limit`.
std::chrono::milliseconds shortened_limit(const std::optional<std::string>& value,
                                          std::chrono::milliseconds limit,
                                          std::chrono::milliseconds unit);

// shortened_limit of the environment variable `name`.
std::chrono::milliseconds seam_limit(std::string_view name, std::chrono::milliseconds limit,
                                     std::chrono::milliseconds unit = std::chrono::milliseconds(1));

// A bound on a count (bytes, items) rather than a time: `limit`, or the smaller count that
// `value` gives, by the same rule as above with a unit of one.
std::size_t shortened_count(const std::optional<std::string>& value, std::size_t limit);

// shortened_count of the environment variable `name`.
std::size_t seam_limit(std::string_view name, std::size_t limit);

}  // namespace zarn::platform
