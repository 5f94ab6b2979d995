#include "platform/socket_address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <string>

namespace zarn::platform {
namespace {

bool parse_ipv6(std::string_view text, std::array<std::uint8_t, 16>& out) {
    // inet_pton wants a terminated string and reads only up to the first NUL: one inside the
    // text would cut it short and let the rest through unread.
    if (text.find('\0') != std::string_view::npos) return false;
    // Systems differ on leading zeros in an IPv4 tail ("::ffff:127.0.0.01"): ours are refused
    // wherever an IPv4 address is written.
    if (const auto dot = text.find('.'); dot != std::string_view::npos) {
        const auto colon = text.rfind(':');
        std::uint8_t v4[4];
        if (colon == std::string_view::npos || !parse_ipv4(text.substr(colon + 1), v4))
            return false;
    }
    const std::string host(text);
    in6_addr addr{};
    if (inet_pton(AF_INET6, host.c_str(), &addr) != 1) return false;
    std::memcpy(out.data(), &addr, 16);
    return true;
}

}  // namespace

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

int to_sockaddr(const SocketAddress& a, sockaddr_storage& ss) {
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

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    return parse_socket_address_with(text, parse_ipv6);
}

}  // namespace zarn::platform
