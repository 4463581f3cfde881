// Where relays go: vnc_server_addr taken apart once at start, and the
// connect to it that each relay makes. Knows TCP and name lookups, nothing
// of WebSockets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace pelmora {

// vnc_server_addr taken apart once at start: a literal socket address, a host
// name and port to look up, or the fixed text of why it is neither.
struct RelayTarget {
    std::string text{};  // as configured, for the console line
    std::optional<boost::asio::ip::tcp::endpoint> literal{};
    std::string host{};
    std::uint16_t port = 0;
    std::string_view error{};  // "invalid socket address" / "invalid port value"
};

RelayTarget parse_relay_target(std::string_view target);

// Shared, read-only: every relay points at the one parsed at start.
using SharedRelayTarget = std::shared_ptr<const RelayTarget>;

// Connects to `target`, resolving host names on the blocking pool. Gives the
// connected socket, with the relay's socket options set, or the failure text
// for the console line.
boost::asio::awaitable<std::variant<boost::asio::ip::tcp::socket, std::string>> connect_to_target(
    SharedRelayTarget target);

}  // namespace pelmora
