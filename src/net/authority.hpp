// host[:port], read one way wherever it is written: in a Host header or an
// absolute-form target, in an Origin or X-Forwarded-Host, and in the VNC
// server's address.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelmora {

enum class HostKind { name, ipv4, ipv6 };

struct Authority {
    std::string_view host;  // as written: an IPv6 literal keeps its brackets
    HostKind kind = HostKind::name;
    std::optional<std::uint16_t> port;  // none written
};

// A TCP port written in decimal, 0 to 65535: ASCII digits only, leading
// zeros allowed.
std::optional<std::uint16_t> parse_port(std::string_view digits);

// host [":" port]. The host is a bracketed IPv6 address, an IPv4 address,
// or a name of letters, digits and "-._~!$&'()*+,;=" (RFC 3986's reg-name
// without percent-escapes: no client writes a host name with one, and
// "127%2e0%2e0%2e1" would pass for something else to the rules that judge
// names). The port, when there is a colon, is one to five digits (the
// longest a port is written) up to 65535. Anything else is no authority: an
// empty host or port, a second colon, bytes after the brackets.
std::optional<Authority> parse_authority(std::string_view text);

// Four decimal octets of 0 to 255, without leading zeros (the way
// inet_pton reads them: "010" is octal to some readers and decimal to
// others, so it is no address here).
bool is_ipv4_address(std::string_view text);

// An IPv6 address without its brackets, optionally with a zone ("%eth0").
bool is_ipv6_address(std::string_view text);

}  // namespace pelmora
