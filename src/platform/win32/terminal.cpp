#include "platform/terminal.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

namespace zarn::platform {

// A console answers GetConsoleMode; the NUL device and pipes, which _isatty partly mistakes for
// terminals, do not.
bool stdin_is_terminal() {
    DWORD mode = 0;
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    return in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode) != 0;
}

StdinRead read_stdin(std::size_t limit) {
    StdinRead in;
    if (stdin_is_terminal()) {
        in.is_terminal = true;
        return in;
    }
    const HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        in.error = "standard input is not open";
        return in;
    }
    // Read straight into the result, which grows as the input comes; one byte past the bound
    // is asked for, to tell input of exactly the bound from more.
    const std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
    std::size_t used = 0;
    for (;;) {
        if (used == in.bytes.size()) {
            in.bytes.resize(std::min(want, std::max<std::size_t>(used * 2, 4096)));
        }
        const std::size_t room = std::min<std::size_t>(in.bytes.size() - used, 1u << 30);
        DWORD n = 0;
        if (!ReadFile(h, in.bytes.data() + used, static_cast<DWORD>(room), &n, nullptr)) {
            const DWORD e = GetLastError();
            // A pipe whose writer has closed ends this way; it is the end of the input.
            if (e != ERROR_BROKEN_PIPE) in.error = "Windows error " + std::to_string(e);
            break;
        }
        if (n == 0) break;
        used += n;
        if (used > limit) {
            used = limit;
            in.over_limit = true;
            break;
        }
    }
    in.bytes.resize(used);
    return in;
}

}  // namespace zarn::platform
