/*
 * Parses, prints and classifies socket addresses in the two text forms "a.b.c.d:port" and
 * "[ipv6]:port". parse_socket_address_with picks the form from a leading '[' and hands the IPv6
 * host to the caller's reader and the IPv4 host to parse_ipv4. It then reads the port with the
 * same strict decimal reader that reads each octet. format_socket_address writes the same two
 * forms, with IPv6 as lower-case hex groups, and is_loopback tests an address without any text.
 */
#include "util/net_address.h"

#include <cstdio>

namespace zarn {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal without sign or leading zeros (a leading zero could be read as octal elsewhere).
std::optional<std::uint32_t> parse_decimal(std::string_view s, std::size_t max_digits,
                                           std::uint32_t max) {
    // max_digits bounds the loop, so v stays far from overflow before the range check: at most 999
    // for an octet, 99999 for a port. "0" alone passes; "00" and "010" are refused.
    if (s.empty() || s.size() > max_digits) return std::nullopt;
    if (s.size() > 1 && s[0] == '0') return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

}  // namespace

bool parse_ipv4(std::string_view s, std::uint8_t* out) {
    for (int i = 0; i < 4; ++i) {
        const std::size_t dot = s.find('.');
        const bool last = i == 3;
        // Exactly the first three parts must end in a dot and the last must not: "1.2.3" fails at
        // the fourth part for lack of a dot, "1.2.3.4.5" fails there for having one.
        if (last != (dot == std::string_view::npos)) return false;
        auto octet = parse_decimal(last ? s : s.substr(0, dot), 3, 255);
        if (!octet) return false;
        // Octets are stored as they are read, so on failure out still holds the ones parsed before
        // it.
        out[i] = static_cast<std::uint8_t>(*octet);
        if (!last) s.remove_prefix(dot + 1);
    }
    return true;
}

SocketAddress ipv4_address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                           std::uint16_t port) {
    SocketAddress addr;
    addr.ip[0] = a;
    addr.ip[1] = b;
    addr.ip[2] = c;
    addr.ip[3] = d;
    addr.port = port;
    return addr;
}

std::optional<SocketAddress> parse_socket_address_with(std::string_view text,
                                                       Ipv6Parser parse_ipv6) {
    SocketAddress addr;
    std::string_view host;
    std::string_view port;
    // A leading '[' selects the bracketed IPv6 form; the ']' must be followed directly by ':', so
    // "[::1]4000" and "[::1]" are refused.
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":")
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (!parse_ipv6(host, addr.ip)) return std::nullopt;
        addr.v6 = true;
    } else {
        // The last colon splits host from port; a host that still holds a colon, such as an
        // unbracketed IPv6 address, is then refused by parse_ipv4.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (!parse_ipv4(host, addr.ip.data())) return std::nullopt;
    }
    // Both forms end here: the port is one to five digits without a leading zero and at most
    // 65535, so an empty port, "+80" or "08080" is refused.
    auto p = parse_decimal(port, 5, 65535);
    if (!p) return std::nullopt;
    addr.port = static_cast<std::uint16_t>(*p);
    return addr;
}

std::string format_socket_address(const SocketAddress& a) {
    char buf[80];
    if (!a.v6) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", a.ip[0], a.ip[1], a.ip[2], a.ip[3],
                      a.port);
        return buf;
    }
    // Plain hex groups with the longest run of zero groups (two or more) shortened to "::".
    std::uint16_t g[8];
    // Each group is two bytes in network order, the high byte first.
    for (int i = 0; i < 8; ++i)
        g[i] = static_cast<std::uint16_t>((a.ip[2 * i] << 8) | a.ip[2 * i + 1]);
    int best = -1, best_len = 0;
    // Finds the first longest run of zero groups; the strict > keeps the earlier of two equal
    // runs, and a lone zero group is never shortened. Example: groups 0,0,0,0,0,0,0,1 give best 0
    // and best_len 7.
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > best_len && j - i >= 2) {
            best = i;
            best_len = j - i;
        }
        // After a run of zeros i jumps past it; otherwise it moves on one group.
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        // The run prints as "::" and its remaining groups are skipped; the next check keeps the
        // group right after the run from getting a second colon, and with best at -1 it never
        // matches. The example above prints "[::1]:port"; all zeros print "[::]:port".
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (i > 0 && i != best + best_len) out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        out += buf;
    }
    std::snprintf(buf, sizeof buf, "]:%u", a.port);
    return out + buf;
}

bool is_loopback(const SocketAddress& a) {
    if (!a.v6) return a.ip[0] == 127;
    bool zero10 = true;
    for (int i = 0; i < 10; ++i) zero10 = zero10 && a.ip[i] == 0;
    if (zero10 && a.ip[10] == 0xff && a.ip[11] == 0xff) return a.ip[12] == 127;
    for (int i = 0; i < 15; ++i) {
        if (a.ip[i] != 0) return false;
    }
    return a.ip[15] == 1;
}

}  // namespace zarn
