/*
 * Parses a decimal seam value into a count or a time and keeps it only when it lies between one
 * and the given limit; seam_limit reads the environment and hands its value to the matching
 * parser.
 */
#include "platform/test_seam.h"

#include <cstdint>

#include "platform/env.h"

namespace zarn::platform {

std::chrono::milliseconds shortened_limit(const std::optional<std::string>& value,
                                          std::chrono::milliseconds limit,
                                          std::chrono::milliseconds unit) {
    if (!value || value->empty() || unit.count() <= 0) return limit;
    // How many whole units fit into the limit: with a limit of 5000 ms and a unit of 1000 ms this
    // is 5, so "5" gives 5000 ms and "6" gives back the limit.
    const std::uint64_t most_units = static_cast<std::uint64_t>(limit.count() / unit.count());
    std::uint64_t units = 0;
    for (const char c : *value) {
        if (c < '0' || c > '9') return limit;
        units = units * 10 + static_cast<std::uint64_t>(c - '0');
        // Past the limit already: more digits could only make it larger (or wrap).
        if (units > most_units) return limit;
    }
    if (units == 0) return limit;
    return unit * static_cast<std::int64_t>(units);
}

std::size_t shortened_count(const std::optional<std::string>& value, std::size_t limit) {
    if (!value || value->empty()) return limit;
    std::size_t count = 0;
    for (const char c : *value) {
        if (c < '0' || c > '9') return limit;
        const auto digit = static_cast<std::size_t>(c - '0');
        // Past the limit: more digits could only make it larger (or wrap).
        if (count > limit / 10 || digit > limit - count * 10) return limit;
        count = count * 10 + digit;
    }
    return count == 0 ? limit : count;
}

std::size_t seam_limit(std::string_view name, std::size_t limit) {
    return shortened_count(env_get(std::string(name)), limit);
}

std::chrono::milliseconds seam_limit(std::string_view name, std::chrono::milliseconds limit,
                                     std::chrono::milliseconds unit) {
    return shortened_limit(env_get(std::string(name)), limit, unit);
}

}  // namespace zarn::platform
