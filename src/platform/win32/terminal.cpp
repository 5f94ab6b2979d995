#include "platform/terminal.h"

#include <windows.h>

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
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            const DWORD e = GetLastError();
            // A pipe whose writer has closed ends this way; it is the end of the input.
            if (e != ERROR_BROKEN_PIPE) in.error = "Windows error " + std::to_string(e);
            break;
        }
        if (n == 0) break;
        if (n > limit - in.bytes.size()) {
            in.bytes.append(buf, limit - in.bytes.size());
            in.over_limit = true;
            break;
        }
        in.bytes.append(buf, n);
    }
    return in;
}

}  // namespace zarn::platform
