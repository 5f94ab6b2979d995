/*
 * Reads MIVO_TRACE on every call, so changing the variable while running switches trace lines at
 * once.
 */
#include "platform/trace.h"

#include <cstdio>

#include "platform/env.h"

namespace zarn::trace {

bool enabled() {
    const auto v = platform::env_get("MIVO_TRACE");
    return v && !v->empty() && *v != "0";
}

void line(const std::string& text) {
    if (!enabled()) return;
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace zarn::trace
