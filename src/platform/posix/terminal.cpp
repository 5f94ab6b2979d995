#include "platform/terminal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarn::platform {

bool stdin_is_terminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

StdinRead read_stdin(std::size_t limit) {
    StdinRead in;
    if (stdin_is_terminal()) {
        in.is_terminal = true;
        return in;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            if (got > limit - in.bytes.size()) {
                in.bytes.append(buf, limit - in.bytes.size());
                in.over_limit = true;
                break;
            }
            in.bytes.append(buf, got);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            in.error = std::strerror(errno);
            break;
        }
    }
    return in;
}

}  // namespace zarn::platform
