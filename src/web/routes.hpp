// The routing decision: which handler answers a request, and the state the
// handlers share, made once from the configuration at start.
#pragma once

#include <boost/beast/http/message.hpp>

#include "app/app_config.hpp"
#include "http/response.hpp"
#include "websocket/origin_policy.hpp"

namespace pelmora {

// What the handlers need of the configuration, taken from it once at start.
// Read-only and shared by every connection; the password is not in it.
// Where the relays go is not here: no handler reads it, and the server
// hands it to each relay itself (server.hpp).
struct RouterState {
    OriginPolicy origin_policy;  // which pages and host names may open a relay
};

RouterState build_router(const AppConfig& config);

// Which handler answers: the WebSocket handshake for GET/HEAD on exactly
// /websockify, 405 for other methods there, the web client for the rest.
Response dispatch(const RouterState& state, const boost::beast::http::request_header<>& request,
                  bool upgrade_offered);

}  // namespace pelmora
