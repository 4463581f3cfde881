// The routing decision: which handler answers a request. The router is the
// conversation's request handler (http/handler.hpp), made once at start
// from the origin policy, which main builds from the configuration.
#pragma once

#include <memory>

#include <boost/beast/http/message.hpp>

#include "http/handler.hpp"
#include "web/refused_host_notice.hpp"
#include "websocket/origin_policy.hpp"

namespace pelmora {

// Which handler answers: the WebSocket handshake for GET/HEAD on exactly
// /websockify, 405 for other methods there, the web client for the rest.
// `origins` says which pages and host names may open a relay.
// A handshake refused for its Host is told to `notices` (none: nowhere).
Answer dispatch(const OriginPolicy& origins, RefusedHostNotices* notices,
                const boost::beast::http::request_header<>& request, bool upgrade_offered);

// The router: dispatch with `origins`, which it keeps, read-only, for every
// connection, and `notices`, shared by them all. Where the relays go is not
// in it: no handler reads it, and the server hands it to each relay itself
// (app/server.hpp).
RequestHandler build_router(OriginPolicy origins, std::shared_ptr<RefusedHostNotices> notices = nullptr);

}  // namespace pelmora
