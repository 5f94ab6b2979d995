/*
 * Implements the bounded wait that every system shares. acquire hands retry_until a closure over
 * try_acquire. retry_until calls it every 5 ms while it reports Refused, or Timeout when
 * busy_passes is set, and stops when it succeeds, fails another way, or the deadline passes.
 */
#include "platform/lock.h"

#include <thread>

namespace zarn::platform {

Result<FileLock> FileLock::retry_until(std::chrono::milliseconds wait,
                                       const std::function<Result<FileLock>()>& attempt,
                                       bool busy_passes) {
    // The deadline is fixed before the first try, so a wait of 0 still makes one attempt before
    // Timeout.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto r = attempt();
        if (r.ok() ||
            !(r.kind() == ErrorKind::Refused || (busy_passes && r.kind() == ErrorKind::Timeout))) {
            return r;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return make_error(ErrorKind::Timeout, "lock stayed held");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_path,
                                   std::chrono::milliseconds wait) {
    // A lock file that could not be opened for a moment (Windows) is waited for as well.
    return retry_until(
        wait, [&] { return try_acquire(lock_path); }, true);
}

}  // namespace zarn::platform
