#pragma once
// An advisory whole-file lock between processes, held on a side file that stays in place (a
// lock on a file that gets replaced by a rename would guard nothing). The lock is released when
// the object is destroyed or the process dies.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "util/result.h"

namespace zarn::platform {

class FileLock {
  public:
    // Takes the lock only if it is free right now: an error of kind Refused when another holder
    // has it, Timeout when the lock file is busy for a moment (Windows: another program holds it
    // unshared, or the system is short of handles), Io when it cannot be opened. A symbolic link
    // or anything but a regular file at the path is Io too: it is never followed (fs.h says why).
    static Result<FileLock> try_acquire(const std::filesystem::path& lock_path);
    // Retries until `wait` has passed; Timeout when it never came free.
    static Result<FileLock> acquire(const std::filesystem::path& lock_path,
                                    std::chrono::milliseconds wait);

    struct Handle;

    // Waits up to `wait` for the lock on a file the platform has opened itself, under rules of
    // its own (a project folder's side file, see project_file.h); `lock_path` names it in
    // messages. The handle is the lock's either way. Timeout when the lock never came free.
    static Result<FileLock> acquire_opened(std::unique_ptr<Handle> opened,
                                           const std::filesystem::path& lock_path,
                                           std::chrono::milliseconds wait);

    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(std::unique_ptr<Handle> h);
    // One try at the lock on an open file, per system: Refused while another holder has it.
    static Status lock_once(Handle& h, const std::filesystem::path& lock_path);
    // The bounded wait, the same on every system: calls `attempt` until it succeeds, fails other
    // than Refused (or Timeout, a lock file busy for a moment, when `busy_passes`), or `wait`
    // has passed.
    static Result<FileLock> retry_until(std::chrono::milliseconds wait,
                                        const std::function<Result<FileLock>()>& attempt,
                                        bool busy_passes);
    std::unique_ptr<Handle> h_;
};

}  // namespace zarn::platform
