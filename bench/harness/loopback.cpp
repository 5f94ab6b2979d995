/*
 * Two waiting readers for the harness. PlainListener owns a loopback TCP socket and takes one
 * length-prefixed frame from each connection it accepts, closing that connection afterwards.
 * LineReader buffers bytes from a descriptor it never closes and hands them back one line at a
 * time. Both wait through poll with a time-out and retry on EINTR. A time-out, a short read or a
 * failure comes back as an empty optional.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "samples.h"

namespace bench {
namespace {

// Loops until all n bytes arrive, because read may return fewer. End of file or any error other
// than EINTR gives false, with the bytes already read left in p.
bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Returns poll's result: positive when fd is readable, 0 on time-out, negative on error. An EINTR
// restarts the wait with the full timeout_ms again.
int wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

}  // namespace

PlainListener::PlainListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from addr{}, so bind lets the kernel pick a free port. getsockname then
    // reads that port back into addr.
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 1024) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot bind the plain loopback listener");
    }
    port_ = ntohs(addr.sin_port);
}

PlainListener::~PlainListener() {
    if (fd_ >= 0) close(fd_);
}

std::optional<std::string> PlainListener::take_frame(int timeout_ms) {
    // Waits for a pending connection first, so that accept4 is not reached when nothing arrived
    // within timeout_ms.
    if (wait_readable(fd_, timeout_ms) <= 0) return std::nullopt;
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return std::nullopt;
    unsigned char len_be[4];
    std::optional<std::string> text;
    if (read_exact(c, reinterpret_cast<char*>(len_be), 4)) {
        // The prefix is big-endian: the bytes 00 00 01 02 give 258.
        const std::uint32_t len = (std::uint32_t{len_be[0]} << 24) |
                                  (std::uint32_t{len_be[1]} << 16) |
                                  (std::uint32_t{len_be[2]} << 8) | std::uint32_t{len_be[3]};
        std::string t(len, '\0');
        // A length over 1 << 24 (16 MiB) is refused, and nothing is returned.
        if (len <= (1u << 24) && read_exact(c, t.data(), len)) text = std::move(t);
    }
    // Closing is the acknowledgement the sender waits for. It happens whether or not the frame
    // came through whole.
    close(c);
    return text;
}

std::optional<std::string> LineReader::next(int timeout_ms) {
    // One deadline covers the whole call, however many reads it takes.
    const std::int64_t deadline = now_ns() + std::int64_t{timeout_ms} * 1000000;
    for (;;) {
        // Lines already buffered are returned before any new wait. The newline is dropped, and
        // bytes after it stay in buf_ for the next call.
        if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        // The time left is truncated to whole milliseconds, so under 1 ms left counts as expired.
        const std::int64_t left_ms = (deadline - now_ns()) / 1000000;
        if (left_ms <= 0 || wait_readable(fd_, static_cast<int>(left_ms)) <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t r = read(fd_, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        // On end of file or error, any partial line without a newline stays in buf_.
        if (r <= 0) return std::nullopt;
        buf_.append(chunk, static_cast<std::size_t>(r));
    }
}

}  // namespace bench
