/*
 * Classifies an IP address text by parsing it as IPv4, then as IPv6. The 4 or 16 bytes are then
 * tested against constant prefix tables to set the IpClasses flags, and the canonical text is
 * filled in. is_public_forward_address folds those flags into one yes-or-no answer.
 */
#include "core/netaddr.h"

#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstring>

namespace velmaro {

namespace {

// prefix holds 4 meaningful bytes for IPv4 and 16 for IPv6; bits is the prefix length.
struct Net {
    std::array<std::uint8_t, 16> prefix;
    int bits;
};

// Builds a network from its text form; the tables below are constants, so a
// typo would show at once in the tests.
Net net(const char* text, int bits) {
    Net n{{}, bits};
    if (std::strchr(text, ':')) inet_pton(AF_INET6, text, n.prefix.data());
    else inet_pton(AF_INET, text, n.prefix.data());
    return n;
}

bool in(const std::uint8_t* addr, const Net& n) {
    int full = n.bits / 8, rest = n.bits % 8;
    if (std::memcmp(addr, n.prefix.data(), static_cast<std::size_t>(full)) != 0) return false;
    // This return also keeps addr[full] from being read for /32 and /128, where full points past
    // the last byte.
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (addr[full] & mask) == (n.prefix[static_cast<std::size_t>(full)] & mask);
}

template <std::size_t N> bool in_any(const std::uint8_t* addr, const std::array<Net, N>& nets) {
    for (const Net& n : nets)
        if (in(addr, n)) return true;
    return false;
}

void classify_v4(const std::uint8_t* a, IpClasses& c) {
    // Built once on first use; static initialisation is thread-safe.
    static const std::array<Net, 14> private_nets = {
        net("0.0.0.0", 8),      net("10.0.0.0", 8),      net("127.0.0.0", 8),     net("169.254.0.0", 16),
        net("172.16.0.0", 12),  net("192.0.0.0", 29),    net("192.0.0.170", 31),  net("192.0.2.0", 24),
        net("192.168.0.0", 16), net("198.18.0.0", 15),   net("198.51.100.0", 24), net("203.0.113.0", 24),
        net("240.0.0.0", 4),    net("255.255.255.255", 32)};
    c.loopback = in(a, net("127.0.0.0", 8));
    c.is_private = in_any(a, private_nets);
    c.link_local = in(a, net("169.254.0.0", 16));
    c.reserved = in(a, net("240.0.0.0", 4));
    c.multicast = in(a, net("224.0.0.0", 4));
    c.unspecified = in(a, net("0.0.0.0", 32));
}

void classify_v6(const std::uint8_t* a, IpClasses& c) {
    static const std::array<Net, 10> private_nets = {
        net("::1", 128),      net("::", 128),      net("::ffff:0:0", 96), net("100::", 64),  net("2001::", 23),
        net("2001:2::", 48),  net("2001:db8::", 32), net("2001:10::", 28), net("fc00::", 7), net("fe80::", 10)};
    static const std::array<Net, 15> reserved_nets = {
        net("::", 8),     net("100::", 8),  net("200::", 7),  net("400::", 6),  net("800::", 5),
        net("1000::", 4), net("4000::", 3), net("6000::", 3), net("8000::", 3), net("a000::", 3),
        net("c000::", 3), net("e000::", 4), net("f000::", 5), net("f800::", 6), net("fe00::", 9)};
    c.loopback = in(a, net("::1", 128));
    c.is_private = in_any(a, private_nets);
    c.link_local = in(a, net("fe80::", 10));
    c.reserved = in_any(a, reserved_nets);
    c.multicast = in(a, net("ff00::", 8));
    c.unspecified = in(a, net("::", 128));
}

} // namespace

IpClasses classify_ip(std::string_view text) {
    IpClasses c;
    std::string s(text);
    // When neither parser accepts the text, valid stays false and this function sets no flag and
    // no canonical text.
    std::uint8_t addr[16] = {};
    char buf[INET6_ADDRSTRLEN] = {};
    // glibc's parser takes dotted decimal only and refuses leading zeros.
    if (inet_pton(AF_INET, s.c_str(), addr) == 1) {
        c.valid = true;
        classify_v4(addr, c);
        c.canonical = inet_ntop(AF_INET, addr, buf, sizeof buf);
    } else if (inet_pton(AF_INET6, s.c_str(), addr) == 1) {
        c.valid = true;
        classify_v6(addr, c);
        // inet_ntop gives the normal form, so "2001:DB8:0:0::1" becomes "2001:db8::1".
        c.canonical = inet_ntop(AF_INET6, addr, buf, sizeof buf);
    }
    return c;
}

bool is_public_forward_address(const IpClasses& ip) {
    // An invalid text is never public, and any one of the five tested flags rules an address out.
    return ip.valid && !ip.loopback && !ip.is_private && !ip.link_local && !ip.reserved && !ip.unspecified;
}

} // namespace velmaro
