#include "platform/stdout_watch.h"

#include <windows.h>

#include <cstdio>

namespace zarn::platform {

bool stdout_reader_gone() {
    if (stdout_write_failed()) return true;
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
