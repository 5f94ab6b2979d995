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

// "a.b.c.d", each part decimal without leading zeros, into four bytes.
bool parse_ipv4(std::string_view text, std::uint8_t* out);

// Reads the text of an IPv6 address (no brackets) into 16 bytes in network order, or refuses it.
using Ipv6Parser = bool (*)(std::string_view text, std::array<std::uint8_t, 16>& out);

// "a.b.c.d:port" (decimal without leading zeros) or "[ipv6]:port", with the IPv6 part read by
// `parse_ipv6`. The platform supplies the system's own reader (platform::parse_socket_address).
std::optional<SocketAddress> parse_socket_address_with(std::string_view text,
                                                       Ipv6Parser parse_ipv6);
std::string format_socket_address(const SocketAddress& address);

// 127.0.0.0/8, ::1, and IPv4-mapped 127.0.0.0/8.
bool is_loopback(const SocketAddress& address);

}  // namespace zarn
