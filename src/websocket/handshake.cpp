// The handshake's tests in order, and its answer (handshake.hpp).
#include "websocket/handshake.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "http/header_text.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "websocket/accept_key.hpp"

namespace pelmora {

namespace http = boost::beast::http;

namespace {

// Every refusal carries its reason as a plain-text body.
Response refusal(unsigned status, std::string_view text)
{
    return Response{.status = status, .content_type = PLAIN_TEXT, .body = text};
}

}  // namespace

Answer handle_websockify(const http::request_header<>& request, const ConnectionFacts& connection, bool upgrade_offered,
                         const OriginPolicy& origins)
{
    // The router sends HEAD here as well, and it ends at this 405.
    if (request.method() != http::verb::get) return refusal(405, "Request method must be `GET`");

    auto connection_header = first_value(request, http::field::connection);
    bool names_upgrade = false;
    // The lowered value is searched for "upgrade" anywhere in it, so "keep-alive, Upgrade" passes;
    // a value that is not valid UTF-8 passes nothing.
    if (connection_header && is_valid_utf8(*connection_header)) {
        names_upgrade = ascii_lowered(*connection_header).find("upgrade") != std::string::npos;
    }
    if (!names_upgrade) return refusal(400, "Connection header did not include 'upgrade'");

    auto upgrade = first_value(request, http::field::upgrade);
    // Upgrade must be one token equal to websocket, ASCII case ignored; a list such as "websocket,
    // h2c" is refused.
    if (!upgrade || !ascii_iequals(*upgrade, "websocket")) {
        return refusal(400, "`Upgrade` header did not include 'websocket'");
    }
    auto version = first_value(request, http::field::sec_websocket_version);
    if (!version || *version != "13") return refusal(400, "`Sec-WebSocket-Version` header did not include '13'");

    // The key is taken as received, neither length nor Base64 checked, and only hashed below.
    auto key = first_value(request, http::field::sec_websocket_key);
    if (!key) return refusal(400, "`Sec-WebSocket-Key` header missing");

    // Origin and Host come after the header tests, so a malformed request gets 400; a 403 here is
    // what makes the router look for the refused host name.
    switch (check_handshake_origin_and_host(request, connection.tls, origins)) {
    case OriginAndHostVerdict::allowed: break;
    case OriginAndHostVerdict::origin_not_allowed: return refusal(403, "Origin not allowed");
    case OriginAndHostVerdict::host_not_allowed: return refusal(403, "Host not allowed");
    }

    // Tested last, so a handshake from another site is refused with 403 whatever the HTTP layer
    // can hand over.
    if (!upgrade_offered) {
        return refusal(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    }

    // Subprotocols and extensions offered are never taken up.
    return Upgrade{.websocket_accept = websocket_accept_value(*key)};
}

}  // namespace pelmora
