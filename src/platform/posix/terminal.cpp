#include "platform/terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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
    // Read straight into the result, which grows as the input comes: most inputs are a few
    // hundred bytes, and a large buffer on the stack would cost the process pages of its own.
    // One byte past the bound is asked for, to tell input of exactly the bound from more.
    const std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
    std::size_t used = 0;
    for (;;) {
        if (used == in.bytes.size()) {
            in.bytes.resize(std::min(want, std::max<std::size_t>(used * 2, 4096)));
        }
        const ssize_t n = ::read(STDIN_FILENO, in.bytes.data() + used, in.bytes.size() - used);
        if (n > 0) {
            used += static_cast<std::size_t>(n);
            if (used > limit) {
                used = limit;
                in.over_limit = true;
                break;
            }
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            in.error = std::strerror(errno);
            break;
        }
    }
    in.bytes.resize(used);
    return in;
}

}  // namespace zarn::platform
