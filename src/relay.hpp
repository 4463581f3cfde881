// One relay: a browser's WebSocket joined to a new TCP connection to the VNC
// server, bytes copied both ways until either side stops. It begins where the
// HTTP layer lets go of an accepted handshake's connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "taken_over_socket.hpp"

namespace pelmora {

// Size of every read from the VNC server; each read becomes one message.
inline constexpr std::size_t RELAY_CHUNK_SIZE = 4096;
// Largest piece of a browser's message taken in before it is written on.
inline constexpr std::size_t BROWSER_PIECE_SIZE = 64 * 1024;
// A browser's message that grows past this ends the relay (close code 1009).
inline constexpr std::size_t MAX_BROWSER_MESSAGE = 64 * 1024 * 1024;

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

// Connects to `target`, resolving host names on the blocking pool. Gives the
// connected socket, with the relay's socket options set, or the failure text
// for the console line.
// Shared, read-only: every relay points at the one parsed at start.
using SharedRelayTarget = std::shared_ptr<const RelayTarget>;

boost::asio::awaitable<std::variant<boost::asio::ip::tcp::socket, std::string>> connect_to_target(
    SharedRelayTarget target);

// Runs the relay to its end. Prints one line when the VNC server cannot be
// reached; every other ending is silent.
boost::asio::awaitable<void> run_relay(WebSocket ws, SharedRelayTarget target);

// Started once the 101 has been written: opens the connection (and the bytes
// the HTTP layer read past the request) as the browser's WebSocket and runs
// the relay to `target`.
boost::asio::awaitable<void> relay_taken_over(boost::asio::ip::tcp::socket socket, std::string pending,
                                              SharedRelayTarget target);

}  // namespace pelmora
