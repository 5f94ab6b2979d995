#include "platform/socket.h"
#include "platform/socket_wait.h"

#include <arpa/inet.h>
#include <dirent.h>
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
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zarn::platform {
namespace {

int fd_of(const Socket& s) {
    return static_cast<int>(s.native());
}

Error sys_error(const std::string& what, int e) {
    ErrorKind kind = ErrorKind::Io;
    if (e == ECONNRESET || e == EPIPE || e == ECONNABORTED) kind = ErrorKind::Refused;
    if (e == ECONNREFUSED || e == ENETUNREACH || e == EHOSTUNREACH) kind = ErrorKind::Unreachable;
    if (e == ETIMEDOUT) kind = ErrorKind::Timeout;
    return make_error(
        kind, what.empty() ? std::string(std::strerror(e)) : what + ": " + std::strerror(e));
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

// What the kernel's tables say about one socket: its owner and its inode, which is 0 while no
// process holds it (a connection waiting in a listener's queue, not accepted yet).
struct TableRow {
    unsigned long uid = 0;
    unsigned long inode = 0;
};

constexpr const char* PROC_LISTEN_STATE = "0A";

// The rows of /proc/net/tcp[6] whose local end is one of `local_ends`, and whose remote end is
// `remote_end` (or, with an empty `remote_end`, which are listening).
std::vector<TableRow> rows_in_table(const char* table, const std::vector<std::string>& local_ends,
                                    const std::string& remote_end) {
    std::vector<TableRow> rows;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        TableRow row;
        unsigned long timeout = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
              row.uid >> timeout >> row.inode)) {
            continue;
        }
        if (std::find(local_ends.begin(), local_ends.end(), local) == local_ends.end()) continue;
        if (remote_end.empty() ? state == PROC_LISTEN_STATE : remote == remote_end)
            rows.push_back(row);
    }
    return rows;
}

// Whether a whole netlink message header and its body lie in the `left` bytes still unread: the
// kernel's own test, written without its comparison of the unsigned length in the header with
// the signed count of bytes left (a count that goes below zero after the last message).
bool netlink_header_fits(const nlmsghdr* h, int left) {
    return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
           static_cast<long long>(h->nlmsg_len) <= left;
}

// Several exact sock_diag requests in one datagram and one netlink socket; the kernel answers
// each in turn. answers[i] is the socket the i-th request names, or nothing when the kernel
// knows none. False when the kernel could not be asked or did not answer every request.
template <std::size_t N>
bool ask_sock_diag_exact(const std::array<inet_diag_req_v2, N>& requests,
                         std::array<std::optional<inet_diag_msg>, N>& answers) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct Message {
        nlmsghdr header;
        inet_diag_req_v2 request;
    };
    std::array<Message, N> messages{};
    for (std::size_t i = 0; i < N; ++i) {
        messages[i].header.nlmsg_len = sizeof(Message);
        messages[i].header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        messages[i].header.nlmsg_flags = NLM_F_REQUEST;
        messages[i].header.nlmsg_seq = static_cast<std::uint32_t>(i + 1);
        messages[i].request = requests[i];
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::size_t answered = 0;
    std::array<bool, N> seen{};
    if (::sendto(fd, messages.data(), sizeof messages, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof messages)) {
        alignas(nlmsghdr) char buf[8192];
        while (answered < N) {
            // The kernel answers while it takes the request, so the answer is usually there.
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLIN, 0};
                n = ::poll(&p, 1, 200) > 0 ? ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) : -1;
            }
            if (n <= 0) break;
            int left = static_cast<int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); netlink_header_fits(h, left);
                 h = NLMSG_NEXT(h, left)) {
                const std::size_t i = h->nlmsg_seq - 1;
                if (h->nlmsg_seq == 0 || i >= N || seen[i]) continue;
                seen[i] = true;
                ++answered;
                // Anything but a socket is an error, which for an exact ask means "no such socket".
                if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                    answers[i] = *static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                }
            }
        }
    }
    ::close(fd);
    return answered == N;
}

// One exact sock_diag request: the socket it names goes to `each`. False when the kernel could
// not be asked.
template <class Each>
bool ask_sock_diag(const inet_diag_req_v2& request, Each each) {
    std::array<std::optional<inet_diag_msg>, 1> answer;
    if (!ask_sock_diag_exact<1>({request}, answer)) return false;
    if (answer[0]) each(*answer[0]);
    return true;
}

inet_diag_req_v2 diag_request(int family, unsigned states) {
    inet_diag_req_v2 r{};
    r.sdiag_family = static_cast<std::uint8_t>(family);
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = states;
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return r;
}

// Asks the kernel for the one TCP socket with exactly this address pair (sock_diag). Cheap
// however many connections the machine holds, unlike reading the whole connection table.
inet_diag_req_v2 exact_request(const SocketAddress& from, const SocketAddress& to) {
    auto request = diag_request(from.v6 ? AF_INET6 : AF_INET, ~0u);
    request.id.idiag_sport = htons(from.port);
    request.id.idiag_dport = htons(to.port);
    const std::size_t len = from.v6 ? 16 : 4;
    std::memcpy(request.id.idiag_src, from.ip.data(), len);
    std::memcpy(request.id.idiag_dst, to.ip.data(), len);
    return request;
}

std::optional<TableRow> row_by_sock_diag(const SocketAddress& from, const SocketAddress& to) {
    const auto request = exact_request(from, to);
    const std::size_t len = from.v6 ? 16 : 4;
    std::optional<TableRow> row;
    ask_sock_diag(request, [&](const inet_diag_msg& d) {
        if (!row && ntohs(d.id.idiag_sport) == from.port && ntohs(d.id.idiag_dport) == to.port &&
            std::memcmp(d.id.idiag_src, from.ip.data(), len) == 0 &&
            std::memcmp(d.id.idiag_dst, to.ip.data(), len) == 0) {
            row = TableRow{d.idiag_uid, d.idiag_inode};
        }
    });
    return row;
}

// The same question put to /proc/net/tcp and tcp6, where sock_diag is not available.
std::optional<TableRow> row_from_proc(const SocketAddress& from, const SocketAddress& to) {
    std::vector<TableRow> rows;
    if (from.v6) {
        rows = rows_in_table("/proc/net/tcp6", {proc_endpoint(from.ip.data(), 16, from.port)},
                             proc_endpoint(to.ip.data(), 16, to.port));
    } else {
        rows = rows_in_table("/proc/net/tcp", {proc_endpoint(from.ip.data(), 4, from.port)},
                             proc_endpoint(to.ip.data(), 4, to.port));
        if (rows.empty()) {
            // A dual-stack socket takes part in an IPv4 connection through mapped addresses.
            const auto fm = v4_mapped(from);
            const auto tm = v4_mapped(to);
            rows = rows_in_table("/proc/net/tcp6", {proc_endpoint(fm.data(), 16, from.port)},
                                 proc_endpoint(tm.data(), 16, to.port));
        }
    }
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

std::optional<TableRow> row_of(const SocketAddress& from, const SocketAddress& to) {
    auto row = row_by_sock_diag(from, to);
    return row ? row : row_from_proc(from, to);
}

// Every listening socket in /proc/net/tcp[6] that could take a connection to `address`: bound
// to it, to the wildcard address of its family, or (for IPv4) a dual-stack socket bound to the
// IPv6 wildcard or the mapped address.
std::vector<TableRow> listeners_from_proc(const SocketAddress& address) {
    const std::array<std::uint8_t, 16> any{};
    const std::array<std::uint8_t, 16> mapped = address.v6 ? address.ip : v4_mapped(address);
    std::vector<TableRow> rows;
    if (!address.v6) {
        rows = rows_in_table("/proc/net/tcp",
                             {proc_endpoint(address.ip.data(), 4, address.port),
                              proc_endpoint(any.data(), 4, address.port)},
                             "");
    }
    for (const auto& row : rows_in_table("/proc/net/tcp6",
                                         {proc_endpoint(mapped.data(), 16, address.port),
                                          proc_endpoint(any.data(), 16, address.port)},
                                         "")) {
        rows.push_back(row);
    }
    return rows;
}

// Whether process `pid` holds the socket with this inode among its open files. Another user's
// process keeps its list closed to us, which reads as "not held". One readlink per open file:
// the scan runs for every message sent.
bool holds_socket(std::uint32_t pid, unsigned long inode) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX) || inode == 0) return false;
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    bool held = false;
    char target[64];
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
        if (n == static_cast<ssize_t>(want.size()) &&
            want.compare(0, want.size(), target, n) == 0) {
            held = true;
            break;
        }
    }
    ::closedir(d);
    return held;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.release();
    }
    return *this;
}

bool Socket::valid() const {
    return handle_ >= 0;
}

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
    if (::getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return sys_error("", errno);
    return from_sockaddr(ss);
}

Result<SocketAddress> peer_address(const Socket& s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return sys_error("", errno);
    return from_sockaddr(ss);
}

Result<PollEnd> poll_socket(const Socket& s, SocketWait want, int timeout_ms) {
    pollfd p{fd_of(s), static_cast<short>(want == SocketWait::Read ? POLLIN : POLLOUT), 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return PollEnd::Ready;
    if (n == 0) return PollEnd::TimedOut;
    if (errno == EINTR) return PollEnd::Interrupted;
    return sys_error("poll", errno);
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
    Socket s(
        ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) return sys_error("socket", errno);
    sockaddr_storage ss;
    const socklen_t len = to_sockaddr(address, ss);
    if (::connect(fd_of(s), reinterpret_cast<sockaddr*>(&ss), len) == 0) return s;
    if (errno != EINPROGRESS && errno != EINTR) return sys_error("connect", errno);
    auto ready = wait_for(s, SocketWait::Write, deadline);
    if (!ready) return ready.error();
    if (!*ready) return make_error(ErrorKind::Timeout, "connect timed out");
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd_of(s), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0)
        return sys_error("connect", errno);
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
        if (auto ready = wait_or_time_out(s, SocketWait::Write, deadline); !ready) return ready;
    }
    return {};
}

Result<std::size_t> recv_some(const Socket& s, char* buffer, std::size_t size, Deadline deadline) {
    for (;;) {
        const ssize_t n = ::recv(fd_of(s), buffer, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return sys_error("recv", errno);
        if (auto ready = wait_or_time_out(s, SocketWait::Read, deadline); !ready)
            return ready.error();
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
    if (::setsockopt(fd_of(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
        return sys_error("linger", errno);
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
    const auto row = row_of(*peer, *local);
    return row && row->uid == static_cast<unsigned long>(::geteuid());
}

PeerUser peer_user_at_accept(const Socket& connection) {
    auto peer = peer_address(connection);
    auto local = local_address(connection);
    if (!peer || !local || peer->v6 != local->v6) return PeerUser::Unnamed;
    // The owner is the user who made the peer's socket, set once at its creation: the same
    // answer before the peer has written as after.
    const auto row = row_of(*peer, *local);
    if (!row) return PeerUser::Unnamed;
    return row->uid == static_cast<unsigned long>(::geteuid()) ? PeerUser::Same : PeerUser::Other;
}

// Both sockets that can stand at the far end, asked of the kernel in one round: the one whose
// ends mirror ours (the listener's accepted socket, or a queued connection nobody holds yet),
// and the listening socket the kernel hands a new connection to that address to. The second
// question names no client port, so no connection matches it and the kernel answers with the
// listener it would choose, whatever its family: the same choice it made for our connection,
// since a listener of ours shares its address with no other socket. nullopt when the kernel
// could not be asked.
namespace {

struct FarEndRows {
    std::optional<TableRow> connection;
    std::optional<TableRow> listener;
};

std::optional<FarEndRows> far_end_rows(const SocketAddress& peer, const SocketAddress& local) {
    SocketAddress anywhere = local;
    anywhere.port = 0;
    std::array<std::optional<inet_diag_msg>, 2> answers;
    if (!ask_sock_diag_exact<2>({exact_request(peer, local), exact_request(peer, anywhere)},
                                answers)) {
        return std::nullopt;
    }
    FarEndRows rows;
    const std::size_t len = peer.v6 ? 16 : 4;
    if (const auto& d = answers[0]; d && ntohs(d->id.idiag_sport) == peer.port &&
                                    ntohs(d->id.idiag_dport) == local.port &&
                                    std::memcmp(d->id.idiag_dst, local.ip.data(), len) == 0) {
        rows.connection = TableRow{d->idiag_uid, d->idiag_inode};
    }
    if (const auto& d = answers[1];
        d && d->idiag_state == TCP_LISTEN && ntohs(d->id.idiag_sport) == peer.port) {
        rows.listener = TableRow{d->idiag_uid, d->idiag_inode};
    }
    return rows;
}

FarEnd judge_holders(const std::vector<TableRow>& holders, std::uint32_t pid) {
    if (holders.empty()) return FarEnd::Unknown;
    for (const TableRow& h : holders) {
        if (h.uid != static_cast<unsigned long>(::geteuid()) || !holds_socket(pid, h.inode)) {
            return FarEnd::Stranger;
        }
    }
    return FarEnd::Held;
}

}  // namespace

FarEnd far_end_holder(const Socket& connection, std::uint32_t pid) {
    auto peer = peer_address(connection);
    auto local = local_address(connection);
    if (!peer || !local || peer->v6 != local->v6) return FarEnd::Unknown;
    // The accepted socket once the listener has taken the connection; until then, whoever
    // listens on that address is the one who will take it.
    if (const auto rows = far_end_rows(*peer, *local)) {
        if (rows->connection && rows->connection->inode != 0)
            return judge_holders({*rows->connection}, pid);
        if (rows->listener) return judge_holders({*rows->listener}, pid);
        return FarEnd::Unknown;
    }
    // Without sock_diag: the connection tables in /proc, every listener that could serve.
    if (auto row = row_from_proc(*peer, *local); row && row->inode != 0)
        return judge_holders({*row}, pid);
    return judge_holders(listeners_from_proc(*peer), pid);
}

ListenerHolder listening_socket_holder(const SocketAddress& address, std::uint32_t pid) {
    // With neither table readable there is nothing to go by; an empty table is an answer.
    if (!std::ifstream("/proc/net/tcp") && !std::ifstream("/proc/net/tcp6"))
        return ListenerHolder::Unknown;
    for (const TableRow& row : listeners_from_proc(address)) {
        if (row.uid == static_cast<unsigned long>(::geteuid()) && holds_socket(pid, row.inode)) {
            return ListenerHolder::Held;
        }
    }
    return ListenerHolder::NotHeld;
}

}  // namespace zarn::platform
