// vnc_server_addr taken apart at start (relay_target.hpp).
#include "relay/relay_target.hpp"

#include "net/authority.hpp"

namespace pelmora {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Gives an endpoint only for an IPv4 or bracketed IPv6 host that carries a port; a host name or a
// missing port gives nullopt, so the caller falls back to splitting at the last colon.
std::optional<tcp::endpoint> parse_literal(std::string_view target)
{
    auto authority = parse_authority(target);
    if (!authority || authority->kind == HostKind::name || !authority->port) return std::nullopt;
    std::string_view address = authority->host;
    // The brackets are stripped for make_address: host "[::1]" from "[::1]:5900" becomes "::1".
    if (authority->kind == HostKind::ipv6) address = address.substr(1, address.size() - 2);
    boost::system::error_code ec;
    auto parsed = asio::ip::make_address(std::string(address), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(parsed, *authority->port);
}

}  // namespace

RelayTarget parse_relay_target(std::string_view target)
{
    RelayTarget parsed{.text = std::string(target)};
    if (auto literal = parse_literal(target)) {
        parsed.literal = literal;
        return parsed;
    }
    // The last colon is used, so "vnc.local:5900" splits into host "vnc.local" and port text
    // "5900".
    std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) {
        parsed.error = "invalid socket address";
        return parsed;
    }
    // A name's port may carry a "+"; a literal address's may not.
    std::string_view port_text = target.substr(colon + 1);
    // For example, "host:+5900" reaches parse_port as "5900".
    if (port_text.starts_with('+')) port_text.remove_prefix(1);
    auto port = parse_port(port_text);
    if (!port) {
        parsed.error = "invalid port value";
        return parsed;
    }
    parsed.host = std::string(target.substr(0, colon));
    parsed.port = *port;
    return parsed;
}

}  // namespace pelmora
