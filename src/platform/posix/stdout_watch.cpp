#include "platform/stdout_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zarn::platform {

bool stdout_reader_gone() {
    if (stdout_write_failed()) return true;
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
