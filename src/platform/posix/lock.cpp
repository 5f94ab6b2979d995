#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarn::platform {

struct FileLock::Handle {
    int fd = -1;
    ~Handle() {
        if (fd >= 0) ::close(fd);  // closing the descriptor drops the flock
    }
};

FileLock::FileLock(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> FileLock::try_acquire(const std::filesystem::path& lock_path) {
    auto h = std::make_unique<Handle>();
    h->fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (h->fd < 0) {
        return make_error(ErrorKind::Io, "cannot open lock file " + lock_path.string() + ": " +
                                             std::strerror(errno));
    }
    for (;;) {
        if (::flock(h->fd, LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(h));
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EWOULDBLOCK) return make_error(ErrorKind::Refused, "lock is held");
        return make_error(ErrorKind::Io,
                          "cannot lock " + lock_path.string() + ": " + std::strerror(e));
    }
}

}  // namespace zarn::platform
