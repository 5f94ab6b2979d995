#include "platform/env.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "util/utf8.h"

// After unistd.h, which may declare it too (with C linkage): a declaration before it would clash
// in a unit that compiles this file ahead of another including unistd.h.
extern char** environ;

namespace zarn::platform {

std::optional<std::string> env_get(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    std::string value(v);
    if (!utf8::is_valid(value)) return std::nullopt;
    return value;
}

void env_set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void env_unset(const std::string& name) {
    ::unsetenv(name.c_str());
}

std::vector<std::pair<std::string, std::string>> env_all() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq == nullptr) continue;
        std::string name(*e, static_cast<std::size_t>(eq - *e));
        std::string value(eq + 1);
        if (!utf8::is_valid(name) || !utf8::is_valid(value)) continue;
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

}  // namespace zarn::platform
