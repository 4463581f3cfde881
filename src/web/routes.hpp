// The routing decision: which handler answers a request. The router is the
// conversation's request handler (http/handler.hpp), made once at start
// from the origin policy, which main builds from the configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/beast/http/message.hpp>

#include "http/handler.hpp"
#include "web/refused_host_notice.hpp"
#include "websocket/origin_policy.hpp"

namespace pelmora {

// How the router treats plain http once the user has asked for https.
struct RouterRules {
    OriginPolicy origins;  // which pages and host names may open a relay
    // Plain http is served to this machine only: from another one, a page
    // is sent to https (307, not kept by any cache: the user may turn https
    // off again), a WebSocket handshake refused (403). Its password and
    // session would otherwise cross the network in clear.
    bool plain_http_local_only = false;
    // The port listened on: a redirect for a Host without one keeps it.
    std::uint16_t port = 0;
    // Our authority's certificate (PEM), served at /pelmora-ca.crt over
    // either scheme, from anywhere, so that a device can fetch what it is
    // to trust; none with the user's own certificate or https off.
    std::shared_ptr<const std::string> authority_certificate;
};

// Which handler answers: our authority's certificate at /pelmora-ca.crt
// when there is one, the WebSocket handshake for GET/HEAD on exactly
// /websockify, 405 for other methods there, the web client for the rest;
// before them, plain http from another machine as `rules` say.
// A handshake refused for its Host is told to `notices` (none: nowhere).
Answer dispatch(const RouterRules& rules, RefusedHostNotices* notices,
                const boost::beast::http::request_header<>& request, const ConnectionFacts& connection,
                bool upgrade_offered);

// The router: dispatch with `rules`, which it keeps, read-only, for every
// connection, and `notices`, shared by them all. Where the relays go is not
// in it: no handler reads it, and the server hands it to each relay itself
// (connection/connection_task.hpp).
RequestHandler build_router(RouterRules rules, std::shared_ptr<RefusedHostNotices> notices = nullptr);

}  // namespace pelmora
