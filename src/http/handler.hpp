// What the conversation asks of whoever answers its requests: a callable
// that turns a request head into an answer, a plain response or the switch
// to WebSocket. The router (web/routes.hpp) is the program's one.
#pragma once

#include <functional>
#include <variant>

#include <boost/beast/http/message.hpp>

#include "http/response.hpp"
#include "http/upgrade.hpp"

namespace pelmora {

using Answer = std::variant<Response, Upgrade>;

// What the handler may know of the connection a request came on, beside its
// head: the same for every request on it.
struct ConnectionFacts {
    bool tls = false;            // the request came over TLS
    bool peer_loopback = false;  // from this machine (127.0.0.0/8, ::1)
};

// `upgrade_offered`: whether the connection can be handed over after this
// answer (an HTTP/1.1 request with an Upgrade header and no body); an
// Upgrade answered without it is a bug of the handler's. Read-only and
// shared by every connection, so it must be safe to call from all workers
// at once.
using RequestHandler = std::function<Answer(const boost::beast::http::request_header<>& request,
                                            const ConnectionFacts& connection, bool upgrade_offered)>;

}  // namespace pelmora
