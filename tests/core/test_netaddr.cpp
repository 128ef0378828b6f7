#include "core/netaddr.h"

#include <gtest/gtest.h>

namespace velmaro {
namespace {

TEST(IpClasses, Table) {
    struct Case {
        const char* text;
        bool valid, loopback, is_private, link_local, reserved, multicast, unspecified;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true, true, false, false, false, false},
        {"10.1.2.3", true, false, true, false, false, false, false},
        {"172.31.255.255", true, false, true, false, false, false, false},
        {"172.32.0.1", true, false, false, false, false, false, false},
        {"169.254.10.1", true, false, true, true, false, false, false},
        {"192.0.0.171", true, false, true, false, false, false, false},
        {"192.0.0.172", true, false, false, false, false, false, false},
        {"203.0.113.7", true, false, true, false, false, false, false},
        {"198.19.255.1", true, false, true, false, false, false, false},
        {"224.0.0.1", true, false, false, false, false, true, false},
        {"240.0.0.1", true, false, true, false, true, false, false},
        {"255.255.255.255", true, false, true, false, true, false, false},
        {"0.0.0.0", true, false, true, false, false, false, true},
        {"8.8.8.8", true, false, false, false, false, false, false},
        {"::1", true, true, true, false, true, false, false},
        {"::", true, false, true, false, true, false, true},
        {"::ffff:8.8.8.8", true, false, true, false, true, false, false},
        {"fe80::1", true, false, true, true, false, false, false},
        {"fd00::5", true, false, true, false, false, false, false},
        {"2001:db8::1", true, false, true, false, false, false, false},
        {"2001:4860::8888", true, false, false, false, false, false, false},
        {"ff02::1", true, false, false, false, false, true, false},
        {"fe7f::1", true, false, false, false, true, false, false},
        {"010.1.2.3", false, false, false, false, false, false, false},
        {"1.2.3", false, false, false, false, false, false, false},
        {"localhost", false, false, false, false, false, false, false},
        {"", false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        IpClasses ip = classify_ip(c.text);
        EXPECT_EQ(ip.valid, c.valid) << c.text;
        EXPECT_EQ(ip.loopback, c.loopback) << c.text;
        EXPECT_EQ(ip.is_private, c.is_private) << c.text;
        EXPECT_EQ(ip.link_local, c.link_local) << c.text;
        EXPECT_EQ(ip.reserved, c.reserved) << c.text;
        EXPECT_EQ(ip.multicast, c.multicast) << c.text;
        EXPECT_EQ(ip.unspecified, c.unspecified) << c.text;
    }
    // canonical collapses the longest run of zero groups into "::".
    EXPECT_EQ(classify_ip("2001:4860:0:0:0:0:0:8888").canonical, "2001:4860::8888");
}

} // namespace
} // namespace velmaro
