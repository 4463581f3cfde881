// The stream a connection runs over once its first byte has said TLS: Asio's
// TLS over the accepted TCP socket, with the server context made at start.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace pelmora {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

}  // namespace pelmora
