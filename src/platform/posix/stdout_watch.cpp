#include "platform/stdout_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zarn::platform {

namespace {
bool g_failed = false;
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

bool stdout_reader_gone() {
    if (g_failed) return true;
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return true;  // closed
    if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return false;
    // The writing end of a pipe reports POLLERR once the last reader has closed its end.
    struct pollfd p {
        STDOUT_FILENO, 0, 0
    };
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace zarn::platform
