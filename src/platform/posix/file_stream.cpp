/*
 * Gives a sequential reader over a regular file. open yields a SharedFileReader that owns a Handle
 * holding the descriptor and the path text for messages. read pulls bytes through that Handle, and
 * the Handle closes the descriptor when the reader is destroyed.
 */
#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zarn::platform {

struct SharedFileReader::Handle {
    int fd = -1;
    std::string name;
    // fd stays -1 until open succeeds, so a Handle closes only a descriptor it was given.
    ~Handle() {
        if (fd >= 0) ::close(fd);
    }
};

SharedFileReader::SharedFileReader(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
SharedFileReader::SharedFileReader(SharedFileReader&&) noexcept = default;
SharedFileReader& SharedFileReader::operator=(SharedFileReader&&) noexcept = default;
SharedFileReader::~SharedFileReader() = default;

Result<SharedFileReader> SharedFileReader::open(const std::filesystem::path& p) {
    // O_NONBLOCK so that a FIFO planted at the path cannot hold the open; the type check below
    // then refuses it.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        return make_error(e == ENOENT || e == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Io,
                          p.string() + ": " + std::strerror(e));
    }
    auto h = std::make_unique<Handle>();
    h->fd = fd;
    h->name = p.string();
    struct stat st {};
    // When this check fails, h is dropped on return and its destructor closes fd, so no explicit
    // close is needed.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return make_error(ErrorKind::Io, p.string() + ": not a regular file");
    }
    return SharedFileReader(std::move(h));
}

Result<std::size_t> SharedFileReader::read(char* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(h_->fd, buf, size);
        // 0 means end of file and is returned as is; an interrupted read is retried rather than
        // reported.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return make_error(ErrorKind::Io, h_->name + ": " + std::strerror(errno));
    }
}

}  // namespace zarn::platform
