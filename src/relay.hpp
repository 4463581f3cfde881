// One relay: a browser's WebSocket joined to a new TCP connection to the VNC
// server, bytes copied both ways until either side stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "taken_over_socket.hpp"

namespace pelmora {

using WebSocket = boost::beast::websocket::stream<TakenOverSocket, false>;

// Size of every read from the VNC server; each read becomes one message.
inline constexpr std::size_t RELAY_CHUNK_SIZE = 4096;

// vnc_server_addr taken apart: a literal socket address, a host name and port
// to look up, or the fixed text of why it is neither.
struct RelayTarget {
    std::optional<boost::asio::ip::tcp::endpoint> literal{};
    std::string host{};
    std::uint16_t port = 0;
    std::string_view error{};  // "invalid socket address" / "invalid port value"
};

RelayTarget parse_relay_target(std::string_view target);

// Connects to `target`, resolving host names on the blocking pool. Gives the
// connected socket, or the failure text for the console line.
boost::asio::awaitable<std::variant<boost::asio::ip::tcp::socket, std::string>> connect_to_target(
    std::string_view target);

// Runs the relay to its end. Prints one line when the VNC server cannot be
// reached; every other ending is silent.
boost::asio::awaitable<void> run_relay(WebSocket ws, std::string target);

}  // namespace pelmora
