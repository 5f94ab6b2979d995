#include "platform/stdout_watch.h"

#include <windows.h>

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
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
    const DWORD type = GetFileType(h);
    // An unknown type with an error means the handle itself is no longer valid.
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return true;
    if (type != FILE_TYPE_PIPE) return false;
    // A write of nothing to a pipe fails once its reading end is closed.
    DWORD written = 0;
    if (WriteFile(h, "", 0, &written, nullptr)) return false;
    const DWORD err = GetLastError();
    return err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE || err == ERROR_INVALID_HANDLE;
}

}  // namespace zarn::platform
