#include "platform/socket.h"
#include "platform/socket_wait.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zarn::platform {
namespace {

constexpr std::intptr_t NO_SOCKET = static_cast<std::intptr_t>(INVALID_SOCKET);

SOCKET sock_of(const Socket& s) {
    return static_cast<SOCKET>(s.native());
}

void ensure_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

std::string error_text(int code) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf != nullptr) {
        text = win::to_utf8(std::wstring(buf, n));
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
    }
    if (buf != nullptr) LocalFree(buf);
    if (text.empty()) text = "socket error " + std::to_string(code);
    return text;
}

Error sys_error(const std::string& what, int e) {
    ErrorKind kind = ErrorKind::Io;
    if (e == WSAECONNRESET || e == WSAECONNABORTED || e == WSAESHUTDOWN) kind = ErrorKind::Refused;
    if (e == WSAECONNREFUSED || e == WSAENETUNREACH || e == WSAEHOSTUNREACH)
        kind = ErrorKind::Unreachable;
    if (e == WSAETIMEDOUT) kind = ErrorKind::Timeout;
    return make_error(kind, what.empty() ? error_text(e) : what + ": " + error_text(e));
}

// New sockets are created without inheritance; the handle flag is cleared as well, for
// systems that ignore the creation flag.
Result<Socket> new_socket(int family) {
    ensure_winsock();
    SOCKET raw = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (raw == INVALID_SOCKET) {
        raw = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    }
    if (raw == INVALID_SOCKET) return sys_error("", WSAGetLastError());
    Socket s(static_cast<std::intptr_t>(raw));
    SetHandleInformation(reinterpret_cast<HANDLE>(raw), HANDLE_FLAG_INHERIT, 0);
    u_long nonblocking = 1;
    if (ioctlsocket(raw, FIONBIO, &nonblocking) != 0) return sys_error("", WSAGetLastError());
    return s;
}

using win::UniqueHandle;

// The user SID of a process's token, as raw bytes.
std::optional<std::vector<BYTE>> process_user(HANDLE process) {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return std::nullopt;
    UniqueHandle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(raw_token, TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<BYTE> buf(size);
    if (!GetTokenInformation(raw_token, TokenUser, buf.data(), size, &size)) return std::nullopt;
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
    const DWORD len = GetLengthSid(user->User.Sid);
    const auto* sid = static_cast<const BYTE*>(user->User.Sid);
    return std::vector<BYTE>(sid, sid + len);
}

// One snapshot of the system's TCP table of the given class. The buffer starts at the size the
// last snapshot needed, so one call is usually enough: under wine every call is costly.
std::optional<std::vector<BYTE>> tcp_table(ULONG family, TCP_TABLE_CLASS table_class) {
    static std::atomic<DWORD> size_hint{16384};
    std::vector<BYTE> buf;
    DWORD size = size_hint.load();
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buf.resize(size + 4096);
        size = static_cast<DWORD>(buf.size());
        rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, table_class, 0);
    }
    if (rc != NO_ERROR) return std::nullopt;
    size_hint.store(static_cast<DWORD>(buf.size()));
    return buf;
}

enum class RowOwner { Absent, Unknown };

// The pid owning the connection from `peer` to `local` in one table snapshot; pid 0 counts as
// unknown.
std::variant<RowOwner, DWORD> find_owner(const std::vector<BYTE>& buf, const SocketAddress& peer,
                                         const SocketAddress& local) {
    const auto owner = [](DWORD pid) -> std::variant<RowOwner, DWORD> {
        if (pid == 0) return RowOwner::Unknown;
        return pid;
    };
    if (!peer.v6) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            if (std::memcmp(&row.dwLocalAddr, peer.ip.data(), 4) == 0 &&
                ntohs(static_cast<u_short>(row.dwLocalPort)) == peer.port &&
                std::memcmp(&row.dwRemoteAddr, local.ip.data(), 4) == 0 &&
                ntohs(static_cast<u_short>(row.dwRemotePort)) == local.port) {
                return owner(row.dwOwningPid);
            }
        }
        return RowOwner::Absent;
    }
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        if (std::memcmp(row.ucLocalAddr, peer.ip.data(), 16) == 0 &&
            ntohs(static_cast<u_short>(row.dwLocalPort)) == peer.port &&
            std::memcmp(row.ucRemoteAddr, local.ip.data(), 16) == 0 &&
            ntohs(static_cast<u_short>(row.dwRemotePort)) == local.port) {
            return owner(row.dwOwningPid);
        }
    }
    return RowOwner::Absent;
}

// The process that owns the connection from `peer` to `local`.
// The table of connections (every endpoint but the listening ones) is small and quick and holds
// the peer's row on Windows. Wine's holds only established connections, so a sender that has
// already ended its sending is missing there; only then is the whole table read, which under
// wine costs time in proportion to every TCP endpoint on the host, closed ones included (the
// owner of each row is searched through every wine process's open files).
std::optional<DWORD> owning_pid(const SocketAddress& peer, const SocketAddress& local) {
    const ULONG family = peer.v6 ? AF_INET6 : AF_INET;
    for (TCP_TABLE_CLASS table_class : {TCP_TABLE_OWNER_PID_CONNECTIONS, TCP_TABLE_OWNER_PID_ALL}) {
        auto buf = tcp_table(family, table_class);
        if (!buf) return std::nullopt;
        const auto found = find_owner(*buf, peer, local);
        if (const DWORD* pid = std::get_if<DWORD>(&found)) return *pid;
        if (std::get<RowOwner>(found) == RowOwner::Unknown) return std::nullopt;
    }
    return std::nullopt;
}

// The owners of every listening socket that could take a connection to `address`: bound to it
// or to the wildcard address of its family. The table of listening sockets is short, so one read
// is cheap even under wine.
std::optional<std::vector<DWORD>> listening_owners(const SocketAddress& address) {
    auto buf = tcp_table(address.v6 ? AF_INET6 : AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
    if (!buf) return std::nullopt;
    const std::array<std::uint8_t, 16> any{};
    std::vector<DWORD> owners;
    if (!address.v6) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            if (ntohs(static_cast<u_short>(row.dwLocalPort)) != address.port) continue;
            if (std::memcmp(&row.dwLocalAddr, address.ip.data(), 4) == 0 ||
                std::memcmp(&row.dwLocalAddr, any.data(), 4) == 0) {
                owners.push_back(row.dwOwningPid);
            }
        }
        return owners;
    }
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf->data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != address.port) continue;
        if (std::memcmp(row.ucLocalAddr, address.ip.data(), 16) == 0 ||
            std::memcmp(row.ucLocalAddr, any.data(), 16) == 0) {
            owners.push_back(row.dwOwningPid);
        }
    }
    return owners;
}

// The connections this process itself is opening or has open, by the handle: their own end and
// the end they connect to. A listener in this process knows such a peer without asking the system
// (whose table is slow under wine). The entry is made before connecting, while the own end's port
// is held with exclusive use, so no other socket on the machine can have that end while the
// entry lasts; it goes before the handle is closed.
struct OwnConnection {
    SocketAddress own_end;
    SocketAddress far_end;
};
std::mutex own_connections_mutex;
std::map<SOCKET, OwnConnection>& own_connections() {
    static std::map<SOCKET, OwnConnection> map;
    return map;
}

void forget_own_connection(SOCKET s) {
    std::lock_guard<std::mutex> lock(own_connections_mutex);
    own_connections().erase(s);
}

bool is_own_connection(const SocketAddress& peer, const SocketAddress& local) {
    std::lock_guard<std::mutex> lock(own_connections_mutex);
    for (const auto& [handle, c] : own_connections()) {
        if (c.own_end == peer && c.far_end == local) return true;
    }
    return false;
}

// Binds the socket to the loopback address it will connect to, on a port the system chooses, for
// exclusive use, and records it as this process's own connection. Any failure leaves it
// unrecorded (the connection then goes without a bind of its own).
void bind_and_record_own(SOCKET s, const SocketAddress& far_end) {
    if (!is_loopback(far_end)) return;
    BOOL exclusive = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0) {
        return;
    }
    SocketAddress own = far_end;
    own.port = 0;
    sockaddr_storage ss;
    const int len = to_sockaddr(own, ss);
    if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    sockaddr_storage bound{};
    int bound_len = sizeof bound;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return;
    std::lock_guard<std::mutex> lock(own_connections_mutex);
    own_connections()[s] = OwnConnection{from_sockaddr(bound), far_end};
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
    return handle_ != NO_SOCKET && handle_ != -1;
}

std::intptr_t Socket::release() {
    const std::intptr_t h = handle_;
    handle_ = NO_SOCKET;
    return h;
}

void Socket::close() {
    if (!valid()) return;
    const auto s = static_cast<SOCKET>(release());
    forget_own_connection(s);
    closesocket(s);
}

void Socket::abort() {
    if (!valid()) return;
    (void)set_abortive_close(*this);
    close();
}

Result<Socket> bind_loopback() {
    auto s = new_socket(AF_INET);
    if (!s) return s.error();
    sockaddr_storage ss;
    const int len = to_sockaddr(ipv4_address(127, 0, 0, 1, 0), ss);
    // Without exclusive use another program could bind the same port and take our connections.
    BOOL exclusive = TRUE;
    setsockopt(sock_of(*s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    if (bind(sock_of(*s), reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return sys_error("", WSAGetLastError());
    return std::move(*s);
}

Result<Socket> listen_loopback() {
    auto s = bind_loopback();
    if (!s) return s;
    if (listen(sock_of(*s), SOMAXCONN) != 0) return sys_error("", WSAGetLastError());
    return s;
}

Result<SocketAddress> local_address(const Socket& s) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (getsockname(sock_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return sys_error("", WSAGetLastError());
    }
    return from_sockaddr(ss);
}

Result<SocketAddress> peer_address(const Socket& s) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (getpeername(sock_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return sys_error("", WSAGetLastError());
    }
    return from_sockaddr(ss);
}

Result<PollEnd> poll_socket(const Socket& s, SocketWait want, int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = sock_of(s);
    p.events = static_cast<SHORT>(want == SocketWait::Read ? POLLRDNORM : POLLWRNORM);
    const int n = WSAPoll(&p, 1, timeout_ms);
    if (n == SOCKET_ERROR) return sys_error("poll", WSAGetLastError());
    return n > 0 ? PollEnd::Ready : PollEnd::TimedOut;
}

Result<Socket> accept_connection(const Socket& listening) {
    const SOCKET raw = accept(sock_of(listening), nullptr, nullptr);
    if (raw == INVALID_SOCKET) return sys_error("accept", WSAGetLastError());
    Socket s(static_cast<std::intptr_t>(raw));
    SetHandleInformation(reinterpret_cast<HANDLE>(raw), HANDLE_FLAG_INHERIT, 0);
    u_long nonblocking = 1;
    if (ioctlsocket(raw, FIONBIO, &nonblocking) != 0) return sys_error("accept", WSAGetLastError());
    return s;
}

Result<Socket> connect_to(const SocketAddress& address, std::chrono::milliseconds timeout) {
    auto s = new_socket(address.v6 ? AF_INET6 : AF_INET);
    if (!s) return s.error();
    bind_and_record_own(sock_of(*s), address);
    sockaddr_storage ss;
    const int len = to_sockaddr(address, ss);
    if (connect(sock_of(*s), reinterpret_cast<sockaddr*>(&ss), len) == 0) return std::move(*s);
    const int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) return sys_error("connect", e);
    // select rather than WSAPoll: older systems' WSAPoll does not report a failed connect.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock_of(*s), &writable);
    FD_SET(sock_of(*s), &failed);
    const auto ms = timeout.count() < 0 ? 0 : timeout.count();
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    const int n = select(0, nullptr, &writable, &failed, &tv);
    if (n == SOCKET_ERROR) return sys_error("connect", WSAGetLastError());
    if (n == 0) return make_error(ErrorKind::Timeout, "connect timed out");
    if (FD_ISSET(sock_of(*s), &failed)) {
        int err = 0;
        int err_len = sizeof err;
        getsockopt(sock_of(*s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &err_len);
        return sys_error("connect", err != 0 ? err : WSAECONNREFUSED);
    }
    return std::move(*s);
}

Status send_all(const Socket& s, std::string_view data, Deadline deadline) {
    while (!data.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
        const int n = send(sock_of(s), data.data(), chunk, 0);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const int e = WSAGetLastError();
        if (n == SOCKET_ERROR && e != WSAEWOULDBLOCK) return sys_error("send", e);
        if (auto ready = wait_or_time_out(s, SocketWait::Write, deadline); !ready) return ready;
    }
    return {};
}

Result<std::size_t> recv_some(const Socket& s, char* buffer, std::size_t size, Deadline deadline) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
    for (;;) {
        const int n = recv(sock_of(s), buffer, chunk, 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
            // Some socket layers report a reset as a plain end of input on recv; the poll
            // flags still tell the two apart.
            WSAPOLLFD p{};
            p.fd = sock_of(s);
            p.events = POLLRDNORM;
            if (WSAPoll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0) {
                return make_error(ErrorKind::Refused, "recv: connection reset");
            }
            return std::size_t{0};
        }
        const int e = WSAGetLastError();
        if (e != WSAEWOULDBLOCK) return sys_error("recv", e);
        if (auto ready = wait_or_time_out(s, SocketWait::Read, deadline); !ready)
            return ready.error();
    }
}

Status shutdown_send(const Socket& s) {
    if (shutdown(sock_of(s), SD_SEND) != 0) return sys_error("shutdown", WSAGetLastError());
    return {};
}

Status set_abortive_close(const Socket& s) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    if (setsockopt(sock_of(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
                   sizeof l) != 0) {
        return sys_error("linger", WSAGetLastError());
    }
    return {};
}

void close_in_order(Socket& s) {
    if (!s.valid()) return;
    linger l{};
    setsockopt(sock_of(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    s.close();
}

bool peer_is_same_user(const Socket& connection) {
    auto peer = peer_address(connection);
    auto local = local_address(connection);
    if (!peer || !local || peer->v6 != local->v6) return false;
    if (is_own_connection(*peer, *local)) return true;
    // Some socket layers (wine's) fill in a connection's owner only once its process has written
    // to the socket; the listener asks after the frame is in, so the first look normally names
    // it. A few more short looks at most: the listener serves nobody else meanwhile, and its
    // sender waits for the answer only a little longer than a frame may take to read.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    std::optional<DWORD> pid = owning_pid(*peer, *local);
    while (!pid && std::chrono::steady_clock::now() + std::chrono::milliseconds(20) < give_up) {
        Sleep(20);
        pid = owning_pid(*peer, *local);
    }
    if (!pid) return false;
    auto mine = process_user(GetCurrentProcess());
    if (!mine) return false;
    if (*pid == GetCurrentProcessId()) return true;
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
    if (!process) return false;
    auto theirs = process_user(process.get());
    return theirs && *theirs == *mine;
}

PeerUser peer_user_at_accept(const Socket& connection) {
    auto peer = peer_address(connection);
    auto local = local_address(connection);
    if (!peer || !local || peer->v6 != local->v6) return PeerUser::Unnamed;
    if (is_own_connection(*peer, *local)) return PeerUser::Same;
    // Wine lists a peer's owner only once the peer has written, and its table is slow to read:
    // the look waits for the frame (peer_is_same_user).
    return PeerUser::Unnamed;
}

FarEnd far_end_holder(const Socket& connection, std::uint32_t pid) {
    auto peer = peer_address(connection);
    if (!peer) return FarEnd::Unknown;
    // Windows names the owner of a listening socket, accepted connections or not, so the
    // listening socket that took the connection stands for the far end.
    auto owners = listening_owners(*peer);
    if (!owners || owners->empty()) return FarEnd::Unknown;
    bool named = false;
    for (const DWORD owner : *owners) {
        if (owner == 0) continue;  // a row whose owner the table could not name
        if (owner != pid) return FarEnd::Stranger;
        named = true;
    }
    auto mine = process_user(GetCurrentProcess());
    if (!mine) return FarEnd::Unknown;
    bool same_user = pid == GetCurrentProcessId();
    if (!same_user) {
        UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        auto theirs = process ? process_user(process.get()) : std::nullopt;
        same_user = theirs && *theirs == *mine;
    }
    if (!same_user) return FarEnd::Stranger;
    return named ? FarEnd::Held : FarEnd::Unnamed;
}

ListenerHolder listening_socket_holder(const SocketAddress& address, std::uint32_t pid) {
    auto owners = listening_owners(address);
    if (!owners) return ListenerHolder::Unknown;
    bool unnamed = false;
    bool held = false;
    for (const DWORD owner : *owners) {
        if (owner == 0) unnamed = true;  // a row whose owner the table could not name
        if (owner != 0 && owner == pid) held = true;
    }
    if (!held) return unnamed ? ListenerHolder::Unknown : ListenerHolder::NotHeld;
    auto mine = process_user(GetCurrentProcess());
    if (!mine) return ListenerHolder::Unknown;
    if (pid == GetCurrentProcessId()) return ListenerHolder::Held;
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    auto theirs = process ? process_user(process.get()) : std::nullopt;
    return theirs && *theirs == *mine ? ListenerHolder::Held : ListenerHolder::NotHeld;
}

}  // namespace zarn::platform
