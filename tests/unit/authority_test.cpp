// host[:port] as every part of the program reads it: names, IPv4 and
// bracketed IPv6 literals, ports, and what is no authority at all, with the
// cases that the Host rule, the Origin test and the VNC address once read
// each their own way.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/authority.hpp"

namespace pelmora {
namespace {

constexpr auto NAME = HostKind::name;
constexpr auto IPV4 = HostKind::ipv4;
constexpr auto IPV6 = HostKind::ipv6;

struct Read {
    std::string_view host;
    HostKind kind;
    std::optional<std::uint16_t> port;
};

TEST(Authority, OneReadingOfHostAndPort)
{
    const std::string long_zone = "[fe80::1%" + std::string(60, 'z') + "]";
    struct {
        std::string_view text;
        std::optional<Read> expected;  // nullopt: no authority
    } cases[] = {
        {"localhost", Read{"localhost", NAME, std::nullopt}},
        {"localhost:6080", Read{"localhost", NAME, 6080}},
        {"LocalHost.:0", Read{"LocalHost.", NAME, 0}},
        {"my-pc_1.home.arpa:65535", Read{"my-pc_1.home.arpa", NAME, 65535}},
        {"a!$&'()*+,;=~b", Read{"a!$&'()*+,;=~b", NAME, std::nullopt}},
        {"192.168.1.10:80", Read{"192.168.1.10", IPV4, 80}},
        {"0.0.0.0", Read{"0.0.0.0", IPV4, std::nullopt}},
        {"255.255.255.255", Read{"255.255.255.255", IPV4, std::nullopt}},
        {"256.1.1.1", Read{"256.1.1.1", NAME, std::nullopt}},
        {"1.2.3", Read{"1.2.3", NAME, std::nullopt}},
        {"1.2.3.4.5", Read{"1.2.3.4.5", NAME, std::nullopt}},
        {"1.2.3.4.", Read{"1.2.3.4.", NAME, std::nullopt}},
        {"[::1]", Read{"[::1]", IPV6, std::nullopt}},
        {"[::1]:6080", Read{"[::1]", IPV6, 6080}},
        {"[FE80::1%eth0]:1", Read{"[FE80::1%eth0]", IPV6, 1}},
        {"[::ffff:1.2.3.4]", Read{"[::ffff:1.2.3.4]", IPV6, std::nullopt}},
        {"localhost:05900", Read{"localhost", NAME, 5900}},

        {"", std::nullopt},
        {"user@localhost", std::nullopt},
        {"evil example", std::nullopt},
        {"localhost/index.html", std::nullopt},
        {"localhost:80x", std::nullopt},
        {"localhost:+80", std::nullopt},
        {"localhost:80:80", std::nullopt},
        {"a:b:7", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1]x", std::nullopt},
        {"[::1]:80:80", std::nullopt},
        {"[1.2.3.4]", std::nullopt},
        {"[]", std::nullopt},
        {"[::1]]", std::nullopt},
        {"::1", std::nullopt},

        // Where the three readings of old disagreed, the strictest holds:
        // an empty port (the Host rule took it),
        {"localhost:", std::nullopt},
        {"[::1]:", std::nullopt},
        // a port past five digits or 65535 (the Host rule took any digits),
        {"localhost:000080", std::nullopt},
        {"localhost:65536", std::nullopt},
        // an empty host before a port (the Host rule took it),
        {":6080", std::nullopt},
        // a percent-escape or a blank in a name (the Origin test took them),
        {"127%2e0%2e0%2e1", std::nullopt},
        {"vnc example:80", std::nullopt},
        // brackets around what is no IPv6 address (the Origin test compared
        // them as text),
        {"[rebind.attacker.example]:6080", std::nullopt},
        {"[v1.x]", std::nullopt},
        // an IPv6 literal too long for any address and zone (the Origin test
        // and the VNC address took it),
        {long_zone, std::nullopt},
        // and a leading zero in an octet, octal to some readers: a name,
        // never an IPv4 literal (the Origin test's Host rule took it for one).
        {"010.0.0.1", Read{"010.0.0.1", NAME, std::nullopt}},
        {"127.0.0.01:80", Read{"127.0.0.01", NAME, 80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto read = parse_authority(c.text);
        ASSERT_EQ(read.has_value(), c.expected.has_value());
        if (!read) continue;
        EXPECT_EQ(read->host, c.expected->host);
        EXPECT_EQ(read->kind, c.expected->kind);
        EXPECT_EQ(read->port, c.expected->port);
    }
}

TEST(Authority, AddressLiteralsAlone)
{
    struct {
        std::string_view text;
        bool ipv4, ipv6;
    } cases[] = {
        {"127.0.0.1", true, false},   {"10.0.0.0", true, false},
        {"127.0.0.1 ", false, false}, {"127..0.1", false, false},
        {"00.0.0.0", false, false},   {"1.2.3.1000", false, false},
        {"::1", false, true},         {"2001:db8::8a2e:370:7334", false, true},
        {"[::1]", false, false},      {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(is_ipv4_address(c.text), c.ipv4);
        EXPECT_EQ(is_ipv6_address(c.text), c.ipv6);
    }
}

}  // namespace
}  // namespace pelmora
