#pragma once
// Environment reads with three outcomes: absent, present but empty, present with a value.
// A value that is not valid Unicode counts as absent.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarn::platform {

// nullopt when absent (or not valid Unicode); otherwise the UTF-8 value, possibly empty.
std::optional<std::string> env_get(const std::string& name);

// Present with a non-empty value.
inline std::optional<std::string> env_get_nonempty(const std::string& name) {
    auto v = env_get(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

void env_set(const std::string& name, const std::string& value);
void env_unset(const std::string& name);

// The whole environment as (name, value) pairs in UTF-8; entries that do not decode are left out.
std::vector<std::pair<std::string, std::string>> env_all();

}  // namespace zarn::platform
