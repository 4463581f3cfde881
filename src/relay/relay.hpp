// One relay: a browser's WebSocket joined to a new TCP connection to the VNC
// server, bytes copied both ways until either side stops. It begins where the
// HTTP layer lets go of an accepted handshake's connection.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/tls_stream.hpp"
#include "relay/relay_target.hpp"

namespace pelmora {

// Started once the 101 has been written: opens the connection (and the bytes
// the HTTP layer read past the request) as the browser's WebSocket and runs
// the relay to `target` to its end. Prints one line when the VNC server
// cannot be reached; every other ending is silent. One for each of the
// program's two streams: the TCP socket and TLS over it.
boost::asio::awaitable<void> relay_taken_over(boost::asio::ip::tcp::socket stream, std::string pending,
                                              SharedRelayTarget target);
boost::asio::awaitable<void> relay_taken_over(TlsStream stream, std::string pending, SharedRelayTarget target);

}  // namespace pelmora
