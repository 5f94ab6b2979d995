#include "platform/lock.h"

#include <windows.h>

#include "platform/win32/lock_handle.h"
#include "platform/win32/wide.h"

namespace zarn::platform {

Status FileLock::lock_once(Handle& h, const std::filesystem::path& lock_path) {
    OVERLAPPED ov{};
    if (LockFileEx(h.h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &ov)) {
        return {};
    }
    const DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
        return make_error(ErrorKind::Refused, "lock is held");
    }
    return make_error(ErrorKind::Io, "cannot lock " + win::to_utf8(lock_path.native()) +
                                         ": Windows error " + std::to_string(err));
}

FileLock::FileLock(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> FileLock::try_acquire(const std::filesystem::path& lock_path) {
    auto h = std::make_unique<Handle>();
    // Not inheritable (no security attributes), and shared so that every process can open it.
    // A lock file is never replaced (a waiter would then lock another file than its holder), so
    // a link or junction in its place is opened as what it is, never followed, and refused below.
    h->h = CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h->h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        // A program that opened the file without sharing it (a scanner, a backup), or a system
        // short of handles for a moment, makes the open fail now and succeed a moment later: a
        // caller that waits tries again, as for a lock that is held.
        if (err == ERROR_SHARING_VIOLATION || err == ERROR_TOO_MANY_OPEN_FILES) {
            return make_error(ErrorKind::Timeout,
                              "lock file is busy: Windows error " + std::to_string(err));
        }
        return make_error(ErrorKind::Io, "cannot open lock file " +
                                             win::to_utf8(lock_path.native()) + ": Windows error " +
                                             std::to_string(err));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool plain =
        GetFileType(h->h) == FILE_TYPE_DISK && GetFileInformationByHandle(h->h, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
    if (!plain) {
        CloseHandle(h->h);
        h->h = INVALID_HANDLE_VALUE;
        return make_error(ErrorKind::Io, "cannot open lock file " +
                                             win::to_utf8(lock_path.native()) +
                                             ": a link or not a regular file");
    }
    if (auto locked = lock_once(*h, lock_path); !locked) {
        // Closed without the unlock the handle's end would ask for: nothing is locked.
        CloseHandle(h->h);
        h->h = INVALID_HANDLE_VALUE;
        return locked.error();
    }
    return FileLock(std::move(h));
}

Result<FileLock> FileLock::acquire_opened(std::unique_ptr<Handle> opened,
                                          const std::filesystem::path& lock_path,
                                          std::chrono::milliseconds wait) {
    return retry_until(
        wait,
        [&]() -> Result<FileLock> {
            if (auto locked = lock_once(*opened, lock_path); !locked) return locked.error();
            return FileLock(std::move(opened));
        },
        false);
}

}  // namespace zarn::platform
