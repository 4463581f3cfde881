// /websockify: the rules of the WebSocket opening handshake (RFC 6455, the
// server's side) and the answer they give. Pure: taking the connection over
// once the 101 is written is the relay's (relay_taken_over in
// relay/relay.hpp).
#pragma once

#include <boost/beast/http/message.hpp>

#include "http/handler.hpp"
#include "websocket/origin_policy.hpp"

namespace pelmora {

// Tests the handshake and answers the upgrade or a plain-text refusal.
// `upgrade_offered`: whether the HTTP layer can hand this connection over
// (an HTTP/1.1 request with an Upgrade header). An Upgrade means the HTTP
// layer hands the connection to relay_taken_over once its 101 is written.
// `origins` says which pages and host names may open a relay.
Answer handle_websockify(const boost::beast::http::request_header<>& request, const ConnectionFacts& connection,
                         bool upgrade_offered, const OriginPolicy& origins);

}  // namespace pelmora
