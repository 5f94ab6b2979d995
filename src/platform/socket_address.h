#pragma once
// Socket addresses between our own form and the system's: the same code on both systems, since
// POSIX and Winsock lay out sockaddr_in and sockaddr_in6 alike.

#include <optional>
#include <string_view>

#include "util/net_address.h"

struct sockaddr_storage;

namespace zarn::platform {

// The address and port held in `ss` (IPv4 unless its family is IPv6).
SocketAddress from_sockaddr(const sockaddr_storage& ss);
// Fills `ss` with `a` and returns the length to pass to bind() or connect().
int to_sockaddr(const SocketAddress& a, sockaddr_storage& ss);

// "127.0.0.1:4000" or "[::1]:4000", strictly: the IPv6 part is read by the system's own parser,
// the rest as parse_socket_address_with says.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace zarn::platform

namespace zarn {
using platform::parse_socket_address;
}  // namespace zarn
