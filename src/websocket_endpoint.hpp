// /websockify: the WebSocket opening handshake, and the task that takes an
// accepted connection over and runs its relay.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>

#include "app_config.hpp"
#include "http_response.hpp"

namespace pelmora {

// Tests the handshake and answers 101 or a plain-text refusal.
// `upgrade_offered`: whether the HTTP layer can hand this connection over
// (an HTTP/1.1 request with an Upgrade header). An accepted handshake carries
// config.vnc_server_addr in `relay_target`.
Response handle_websockify(const boost::beast::http::request_header<>& request, bool upgrade_offered,
                           AppConfig config);

// Started once the 101 has been written: wraps the connection (and the bytes
// the HTTP layer read past the request) as a server-role WebSocket and runs
// the relay to `target`.
boost::asio::awaitable<void> relay_taken_over(boost::asio::ip::tcp::socket socket, std::string pending,
                                              std::string target);

}  // namespace pelmora
