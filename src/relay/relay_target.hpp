// Where relays go: vnc_server_addr taken apart once at start. Connecting
// to it is each relay's own (target_connect.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
    // relay_chunk_size, the most one message to the browser may carry; unset:
    // every read of up to RELAY_READ_SIZE is one message (relay_limits.hpp).
    // Kept here because it is the one setting every relay shares.
    std::optional<std::size_t> relay_chunk_size{};
    // keepalive_seconds, how long the browser's direction may stay silent
    // before an empty Ping goes out (MIN_KEEPALIVE to MAX_KEEPALIVE,
    // relay_limits.hpp); zero: never.
    std::chrono::seconds keepalive{0};
};

// A literal is an IPv4 address or a bracketed IPv6 address with a port, as
// parse_authority (net/authority.hpp) reads them. Anything else is split at
// its last colon into a host name, looked up as it stands, and a port, which
// may carry a leading "+" there.
RelayTarget parse_relay_target(std::string_view target);

// Shared, read-only: every relay points at the one parsed at start.
using SharedRelayTarget = std::shared_ptr<const RelayTarget>;

}  // namespace pelmora
