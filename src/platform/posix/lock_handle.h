#pragma once
// What a lock holds on POSIX: the open lock file, whose closing drops the lock. The project-file
// code opens its side files under its own rules and hands them over as one of these.

#include <unistd.h>

#include "platform/lock.h"

namespace zarn::platform {

struct FileLock::Handle {
    int fd = -1;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (fd >= 0) ::close(fd);  // closing the descriptor drops the flock
    }
};

}  // namespace zarn::platform
