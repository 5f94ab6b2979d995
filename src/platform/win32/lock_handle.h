#pragma once
// What a lock holds on Windows: the open lock file, unlocked and closed when the lock goes. The
// project-file code opens its side files under its own rules and hands them over as one of these.

#include <windows.h>

#include "platform/lock.h"

namespace zarn::platform {

struct FileLock::Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) {
            OVERLAPPED ov{};
            UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
            CloseHandle(h);
        }
    }
};

}  // namespace zarn::platform
