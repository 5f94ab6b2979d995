#pragma once
// The wrapper's log lines are written as patterns with "{}" holes, filled in order.

#include <sstream>
#include <string>
#include <string_view>

namespace zarn {

namespace detail {
inline void fill(std::ostringstream& out, std::string_view pattern) {
    out << pattern;
}

template <class First, class... Rest>
void fill(std::ostringstream& out, std::string_view pattern, const First& first,
          const Rest&... rest) {
    const auto hole = pattern.find("{}");
    if (hole == std::string_view::npos) {
        out << pattern;
        return;
    }
    out << pattern.substr(0, hole) << first;
    fill(out, pattern.substr(hole + 2), rest...);
}
}  // namespace detail

template <class... Args>
std::string log_text(std::string_view pattern, const Args&... args) {
    std::ostringstream out;
    detail::fill(out, pattern, args...);
    return out.str();
}

}  // namespace zarn
