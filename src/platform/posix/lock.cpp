#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/posix/lock_handle.h"

namespace zarn::platform {
namespace {

// One try at the lock on an open file: Refused while another holder has it.
Status flock_once(int fd, const std::filesystem::path& lock_path) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EWOULDBLOCK) return make_error(ErrorKind::Refused, "lock is held");
        return make_error(ErrorKind::Io,
                          "cannot lock " + lock_path.string() + ": " + std::strerror(e));
    }
}

}  // namespace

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
    if (auto locked = flock_once(h->fd, lock_path); !locked) return locked.error();
    return FileLock(std::move(h));
}

Result<FileLock> FileLock::acquire_opened(std::unique_ptr<Handle> opened,
                                          const std::filesystem::path& lock_path,
                                          std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto locked = flock_once(opened->fd, lock_path);
        if (locked) return FileLock(std::move(opened));
        if (locked.kind() != ErrorKind::Refused) return locked.error();
        if (std::chrono::steady_clock::now() >= deadline) {
            return make_error(ErrorKind::Timeout, "lock stayed held");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace zarn::platform
