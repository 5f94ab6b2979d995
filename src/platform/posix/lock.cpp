#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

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

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_path,
                                   std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto r = try_acquire(lock_path);
        if (r.ok() || r.kind() != ErrorKind::Refused) return r;
        if (std::chrono::steady_clock::now() >= deadline) {
            return make_error(ErrorKind::Timeout, "lock stayed held");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace zarn::platform
