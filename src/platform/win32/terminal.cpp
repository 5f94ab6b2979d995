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

}  // namespace zarn::platform
