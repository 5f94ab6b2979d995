#include "platform/lock.h"

#include <thread>

namespace zarn::platform {

// The bounded wait is the same on every system: try, and look again a few milliseconds later.
Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_path,
                                   std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto r = try_acquire(lock_path);
        // Timeout: the lock file could not be opened for a moment (Windows).
        if (r.ok() || (r.kind() != ErrorKind::Refused && r.kind() != ErrorKind::Timeout)) return r;
        if (std::chrono::steady_clock::now() >= deadline) {
            return make_error(ErrorKind::Timeout, "lock stayed held");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace zarn::platform
