// /websockify: the WebSocket opening handshake, and the task that takes an
// accepted connection over and runs its relay.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>

#include "http_response.hpp"
#include "origin_policy.hpp"
#include "relay.hpp"

namespace pelmora {

// Tests the handshake and answers 101 or a plain-text refusal.
// `upgrade_offered`: whether the HTTP layer can hand this connection over
// (an HTTP/1.1 request with an Upgrade header). A 101 means the HTTP layer
// hands the connection to relay_taken_over once the answer is written.
// `origins` says which pages and host names may open a relay.
Response handle_websockify(const boost::beast::http::request_header<>& request, bool upgrade_offered,
                           const OriginPolicy& origins);

// Started once the 101 has been written: wraps the connection (and the bytes
// the HTTP layer read past the request) as a server-role WebSocket and runs
// the relay to `target`.
boost::asio::awaitable<void> relay_taken_over(boost::asio::ip::tcp::socket socket, std::string pending,
                                              SharedRelayTarget target);

}  // namespace pelmora
