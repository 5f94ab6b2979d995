#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/lock_handle.h"

namespace zarn::platform {

Status FileLock::lock_once(Handle& h, const std::filesystem::path& lock_path) {
    for (;;) {
        if (::flock(h.fd, LOCK_EX | LOCK_NB) == 0) return {};
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EWOULDBLOCK) return make_error(ErrorKind::Refused, "lock is held");
        return make_error(ErrorKind::Io,
                          "cannot lock " + lock_path.string() + ": " + std::strerror(e));
    }
}

FileLock::FileLock(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> FileLock::try_acquire(const std::filesystem::path& lock_path) {
    auto h = std::make_unique<Handle>();
    // A lock file is never replaced (a waiter would then lock another file than its holder), so
    // a link in its place is refused rather than followed: following it would create, or lock,
    // whatever it names. O_NONBLOCK: a FIFO there is opened without waiting, then refused.
    h->fd = ::open(lock_path.c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (h->fd < 0) {
        const int e = errno;
        return make_error(ErrorKind::Io, "cannot open lock file " + lock_path.string() + ": " +
                                             (e == ELOOP ? std::string("it is a symbolic link")
                                                         : std::string(std::strerror(e))));
    }
    struct stat st {};
    if (::fstat(h->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return make_error(ErrorKind::Io,
                          "cannot open lock file " + lock_path.string() + ": not a regular file");
    }
    if (auto locked = lock_once(*h, lock_path); !locked) return locked.error();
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
