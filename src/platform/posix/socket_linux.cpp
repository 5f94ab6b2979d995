#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace zarn::platform {
namespace {

int fd_of(const Socket& s) { return static_cast<int>(s.native()); }

Error sys_error(const std::string& what, int e) {
    ErrorKind kind = ErrorKind::Io;
    if (e == ECONNRESET || e == EPIPE || e == ECONNABORTED) kind = ErrorKind::Refused;
    if (e == ECONNREFUSED || e == ENETUNREACH || e == EHOSTUNREACH) kind = ErrorKind::Unreachable;
    if (e == ETIMEDOUT) kind = ErrorKind::Timeout;
    return make_error(kind, what.empty() ? std::string(std::strerror(e))
                                         : what + ": " + std::strerror(e));
}

Error timeout_error() { return make_error(ErrorKind::Timeout, "timed out"); }

int ms_until(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<long long>(left.count(), 2147483647LL));
}

// Waits for `events`; false on time-out. Interrupted waits go on with the time that is left.
Result<bool> wait_for(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, ms_until(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return sys_error("poll", errno);
    }
}

SocketAddress from_sockaddr(const sockaddr_storage& ss) {
    SocketAddress a;
    if (ss.ss_family == AF_INET6) {
        const auto& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
        a.v6 = true;
        std::memcpy(a.ip.data(), &s6.sin6_addr, 16);
        a.port = ntohs(s6.sin6_port);
    } else {
        const auto& s4 = reinterpret_cast<const sockaddr_in&>(ss);
        std::memcpy(a.ip.data(), &s4.sin_addr, 4);
        a.port = ntohs(s4.sin_port);
    }
    return a;
}

socklen_t to_sockaddr(const SocketAddress& a, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof ss);
    if (a.v6) {
        auto& s6 = reinterpret_cast<sockaddr_in6&>(ss);
        s6.sin6_family = AF_INET6;
        std::memcpy(&s6.sin6_addr, a.ip.data(), 16);
        s6.sin6_port = htons(a.port);
        return sizeof(sockaddr_in6);
    }
    auto& s4 = reinterpret_cast<sockaddr_in&>(ss);
    s4.sin_family = AF_INET;
    std::memcpy(&s4.sin_addr, a.ip.data(), 4);
    s4.sin_port = htons(a.port);
    return sizeof(sockaddr_in);
}

// The kernel's text form of an endpoint in /proc/net/tcp[6]: the address as 32-bit words in
// host order, each "%08X", then ':' and the port as "%04X".
std::string proc_endpoint(const std::uint8_t* ip, std::size_t len, std::uint16_t port) {
    std::string out;
    char buf[16];
    for (std::size_t i = 0; i < len; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, ip + i, 4);
        std::snprintf(buf, sizeof buf, "%08X", word);
        out += buf;
    }
    std::snprintf(buf, sizeof buf, ":%04X", port);
    return out + buf;
}

std::array<std::uint8_t, 16> v4_mapped(const SocketAddress& a) {
    std::array<std::uint8_t, 16> m{};
    m[10] = 0xff;
    m[11] = 0xff;
    std::memcpy(m.data() + 12, a.ip.data(), 4);
    return m;
}

// The owner uid of the socket whose local end is `local_end` and remote end `remote_end`.
std::optional<unsigned long> owner_in_table(const char* table, const std::string& local_end,
                                            const std::string& remote_end) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
            continue;
        }
        if (local == local_end && remote == remote_end) return uid;
    }
    return std::nullopt;
}

// Asks the kernel for the one TCP socket with exactly this address pair (sock_diag). Cheap
// however many connections the machine holds, unlike reading the whole connection table.
std::optional<unsigned long> owner_by_sock_diag(const SocketAddress& from, const SocketAddress& to) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = from.v6 ? AF_INET6 : AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(from.port);
    message.request.id.idiag_dport = htons(to.port);
    const std::size_t len = from.v6 ? 16 : 4;
    std::memcpy(message.request.id.idiag_src, from.ip.data(), len);
    std::memcpy(message.request.id.idiag_dst, to.ip.data(), len);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<unsigned long> uid;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char buf[8192];
        pollfd p{fd, POLLIN, 0};
        const ssize_t n = ::poll(&p, 1, 200) > 0 ? ::recv(fd, buf, sizeof buf, 0) : -1;
        if (n > 0) {
            int left = static_cast<int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // an error or the end
                const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (ntohs(d->id.idiag_sport) == from.port && ntohs(d->id.idiag_dport) == to.port &&
                    std::memcmp(d->id.idiag_src, from.ip.data(), len) == 0 &&
                    std::memcmp(d->id.idiag_dst, to.ip.data(), len) == 0) {
                    uid = d->idiag_uid;
                    break;
                }
            }
        }
    }
    ::close(fd);
    return uid;
}

// The same question put to /proc/net/tcp and tcp6, where sock_diag is not available.
std::optional<unsigned long> owner_from_proc(const SocketAddress& peer, const SocketAddress& local) {
    if (peer.v6) {
        return owner_in_table("/proc/net/tcp6", proc_endpoint(peer.ip.data(), 16, peer.port),
                              proc_endpoint(local.ip.data(), 16, local.port));
    }
    auto uid = owner_in_table("/proc/net/tcp", proc_endpoint(peer.ip.data(), 4, peer.port),
                              proc_endpoint(local.ip.data(), 4, local.port));
    if (uid) return uid;
    // A dual-stack peer socket reaches an IPv4 listener through mapped addresses.
    const auto pm = v4_mapped(peer);
    const auto lm = v4_mapped(local);
    return owner_in_table("/proc/net/tcp6", proc_endpoint(pm.data(), 16, peer.port),
                          proc_endpoint(lm.data(), 16, local.port));
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.release();
    }
    return *this;
}

bool Socket::valid() const { return handle_ >= 0; }

std::intptr_t Socket::release() {
    const std::intptr_t h = handle_;
    handle_ = -1;
    return h;
}

void Socket::close() {
    if (valid()) ::close(static_cast<int>(release()));
}

void Socket::abort() {
    if (!valid()) return;
    (void)set_abortive_close(*this);
    close();
}

Result<Socket> bind_loopback() {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) return sys_error("", errno);
    sockaddr_storage ss;
    const socklen_t len = to_sockaddr(ipv4_address(127, 0, 0, 1, 0), ss);
    if (::bind(fd_of(s), reinterpret_cast<sockaddr*>(&ss), len) != 0) return sys_error("", errno);
    return s;
}

Result<Socket> listen_loopback() {
    auto s = bind_loopback();
    if (!s) return s;
    if (::listen(fd_of(*s), SOMAXCONN) != 0) return sys_error("", errno);
    return s;
}

Result<SocketAddress> local_address(const Socket& s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return sys_error("", errno);
    return from_sockaddr(ss);
}

Result<SocketAddress> peer_address(const Socket& s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return sys_error("", errno);
    return from_sockaddr(ss);
}

Readiness wait_readable(const Socket& s, std::uint32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto r = wait_for(fd_of(s), POLLIN, deadline);
    if (!r) return Readiness::Failed;
    return *r ? Readiness::Ready : Readiness::TimedOut;
}

Result<Socket> accept_connection(const Socket& listening) {
    for (;;) {
        const int fd = ::accept4(fd_of(listening), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return Socket(fd);
        if (errno != EINTR) return sys_error("accept", errno);
    }
}

Result<Socket> connect_to(const SocketAddress& address, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Socket s(::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) return sys_error("socket", errno);
    sockaddr_storage ss;
    const socklen_t len = to_sockaddr(address, ss);
    if (::connect(fd_of(s), reinterpret_cast<sockaddr*>(&ss), len) == 0) return s;
    if (errno != EINPROGRESS && errno != EINTR) return sys_error("connect", errno);
    auto ready = wait_for(fd_of(s), POLLOUT, deadline);
    if (!ready) return ready.error();
    if (!*ready) return make_error(ErrorKind::Timeout, "connect timed out");
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd_of(s), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return sys_error("connect", errno);
    if (err != 0) return sys_error("connect", err);
    return s;
}

Status send_all(const Socket& s, std::string_view data, Deadline deadline) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd_of(s), data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return sys_error("send", errno);
        auto ready = wait_for(fd_of(s), POLLOUT, deadline);
        if (!ready) return ready.error();
        if (!*ready) return timeout_error();
    }
    return {};
}

Result<std::size_t> recv_some(const Socket& s, char* buffer, std::size_t size, Deadline deadline) {
    for (;;) {
        const ssize_t n = ::recv(fd_of(s), buffer, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return sys_error("recv", errno);
        auto ready = wait_for(fd_of(s), POLLIN, deadline);
        if (!ready) return ready.error();
        if (!*ready) return timeout_error();
    }
}

Status shutdown_send(const Socket& s) {
    if (::shutdown(fd_of(s), SHUT_WR) != 0) return sys_error("shutdown", errno);
    return {};
}

Status set_abortive_close(const Socket& s) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    if (::setsockopt(fd_of(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return sys_error("linger", errno);
    return {};
}

void close_in_order(Socket& s) {
    if (!s.valid()) return;
    linger l{};
    ::setsockopt(fd_of(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    s.close();
}

bool peer_is_same_user(const Socket& connection) {
    auto peer = peer_address(connection);
    auto local = local_address(connection);
    if (!peer || !local || peer->v6 != local->v6) return false;
    // The peer's socket is the one whose local end is our remote end and the other way round.
    std::optional<unsigned long> uid = owner_by_sock_diag(*peer, *local);
    if (!uid) uid = owner_from_proc(*peer, *local);
    return uid && *uid == static_cast<unsigned long>(::geteuid());
}

}  // namespace zarn::platform
