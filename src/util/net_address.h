#pragma once
// Socket addresses as text: "127.0.0.1:4000" and "[::1]:4000". Parsing is strict, so an address
// read from the registry either means exactly one endpoint or is refused.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn {

struct SocketAddress {
    bool v6 = false;
    // Network order; an IPv4 address uses the first four bytes.
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;

    bool operator==(const SocketAddress&) const = default;
};

SocketAddress ipv4_address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                           std::uint16_t port);

std::optional<SocketAddress> parse_socket_address(std::string_view text);
std::string format_socket_address(const SocketAddress& address);

// 127.0.0.0/8, ::1, and IPv4-mapped 127.0.0.0/8.
bool is_loopback(const SocketAddress& address);

}  // namespace zarn
