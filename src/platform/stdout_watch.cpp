/*
 * Writes lines to standard output and keeps one process-wide flag, set by the first failed write,
 * after which every later write is refused.
 */
#include "platform/stdout_watch.h"

#include <cstdio>

namespace zarn::platform {

namespace {
bool g_failed = false;
}

bool stdout_write_failed() {
    return g_failed;
}

bool write_stdout_line(std::string_view line) {
    if (g_failed) return false;
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
        g_failed = true;
        std::clearerr(stdout);
    }
    return !g_failed;
}

}  // namespace zarn::platform
