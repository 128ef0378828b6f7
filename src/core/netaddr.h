// Classes of IPv4 and IPv6 addresses (loopback, private, link-local, reserved,
// multicast, unspecified), as used to decide which client addresses are public.
#pragma once

#include <string>
#include <string_view>

namespace velmaro {

struct IpClasses {
    bool valid = false; // false: not an IPv4 (dotted decimal, no leading zeros) or IPv6 address
    bool loopback = false;
    bool is_private = false;
    bool link_local = false;
    bool reserved = false;
    bool multicast = false;
    bool unspecified = false;
    std::string canonical; // canonical text form of a valid address
};

IpClasses classify_ip(std::string_view text);

// Valid and in none of the loopback, private, link-local, reserved and
// unspecified classes (multicast does not count against it).
bool is_public_forward_address(const IpClasses& ip);

} // namespace velmaro
