// One relay: a browser's WebSocket joined to a new TCP connection to the VNC
// server, bytes copied both ways until either side stops. It begins where the
// HTTP layer lets go of an accepted handshake's connection.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/relay_target.hpp"
#include "relay/taken_over_socket.hpp"

namespace pelmora {

// The two directions' units of copying, as a pair. Towards the browser:
// the most read from the VNC server at once; each read becomes one Binary
// message.
inline constexpr std::size_t RELAY_CHUNK_SIZE = 4096;
// The most `relay_chunk_size` may allow. At 64 KiB a full 1920x1080 Raw frame
// is 127 messages, as many as websockify sends, and the browser's cost per
// message is lost in its cost per byte; a larger read would only let each busy
// relay hold more.
inline constexpr std::size_t MAX_RELAY_CHUNK_SIZE = 64 * 1024;
// Towards the VNC server: the most of a browser's message taken in at once
// before it is written on. A message goes on piece by piece as its frames
// come in, never held whole.
inline constexpr std::size_t BROWSER_PIECE_SIZE = 64 * 1024;
// A browser's message that grows past this ends the relay (close code 1009).
inline constexpr std::size_t MAX_BROWSER_MESSAGE = 64 * 1024 * 1024;

// Runs the relay to its end. Prints one line when the VNC server cannot be
// reached; every other ending is silent.
template <class NextLayer>
boost::asio::awaitable<void> run_relay(WebSocket<NextLayer> ws, SharedRelayTarget target);

// Started once the 101 has been written: opens the connection (and the bytes
// the HTTP layer read past the request) as the browser's WebSocket and runs
// the relay to `target`. Built for the TCP socket and for TLS over it.
template <class NextLayer>
boost::asio::awaitable<void> relay_taken_over(NextLayer stream, std::string pending, SharedRelayTarget target);

extern template boost::asio::awaitable<void> relay_taken_over(boost::asio::ip::tcp::socket, std::string,
                                                              SharedRelayTarget);
extern template boost::asio::awaitable<void> relay_taken_over(TlsStream, std::string, SharedRelayTarget);

}  // namespace pelmora
