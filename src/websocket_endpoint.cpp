/*
 * Checks a WebSocket opening handshake for /websockify and, once the 101 has gone out, turns the
 * raw TCP connection into a server-role Beast WebSocket that runs the relay. handle_websockify
 * tests the request in a fixed order (method, Connection, Upgrade, version, key, origin and host,
 * then upgrade state), and the first failure becomes a plain-text refusal. relay_taken_over lets
 * Beast accept a request built here, with writes discarded so no second 101 reaches the client. It
 * then sets the stream's limits and hands it to run_relay.
 */
#include "websocket_endpoint.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "ws_accept_key.hpp"

namespace pelmora {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";

Response refusal(unsigned status, std::string_view text)
{
    return Response{.status = status, .content_type = PLAIN_TEXT, .body = text};
}

// Lowers ASCII A–Z only, so UTF-8 bytes pass unchanged and the locale plays no part.
char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Strings of different lengths never match: "WebSocket" equals "websocket", but "websockets" does
// not.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The lead byte sets the sequence length; C0, C1, stray continuation bytes and F5 or above give
// length 0 and fail.
bool valid_utf8(std::string_view text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0, n = text.size(); i < n;) {
        unsigned char c = s[i];
        std::size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                          : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        // Catches a sequence cut off at the end, such as a lone E2 as the last byte.
        if (length == 0 || n - i < length) return false;
        if (length >= 2) {
            // The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and
            // values past U+10FFFF (F4); for example ED A0 80 fails because A0 is above 9F.
            unsigned char low = 0x80, high = 0xBF;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
            if (s[i + 1] < low || s[i + 1] > high) return false;
            for (std::size_t k = 2; k < length; ++k) {
                if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
            }
        }
        i += length;
    }
    return true;
}

// Returns only the first field with that name; any later ones are not looked at here.
std::optional<std::string_view> first_value(const http::request_header<>& request, http::field name)
{
    auto it = request.find(name);
    if (it == request.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

Response handle_websockify(const http::request_header<>& request, bool upgrade_offered, const OriginPolicy& origins)
{
    if (request.method() != http::verb::get) return refusal(405, "Request method must be `GET`");

    auto connection = first_value(request, http::field::connection);
    bool names_upgrade = false;
    // A substring test, so "keep-alive, Upgrade" passes; a value that is not valid UTF-8 counts as
    // not naming upgrade.
    if (connection && valid_utf8(*connection)) {
        std::string lower(*connection);
        for (char& c : lower) c = ascii_lower(c);
        names_upgrade = lower.find("upgrade") != std::string::npos;
    }
    if (!names_upgrade) return refusal(400, "Connection header did not include 'upgrade'");

    auto upgrade = first_value(request, http::field::upgrade);
    if (!upgrade || !iequals(*upgrade, "websocket")) {
        return refusal(400, "`Upgrade` header did not include 'websocket'");
    }
    auto version = first_value(request, http::field::sec_websocket_version);
    if (!version || *version != "13") return refusal(400, "`Sec-WebSocket-Version` header did not include '13'");

    auto key = first_value(request, http::field::sec_websocket_key);
    // Only the key's presence is checked; its content goes to websocket_accept_value as received.
    if (!key) return refusal(400, "`Sec-WebSocket-Key` header missing");

    switch (check_handshake_origin(request, origins)) {
    case HandshakeOriginVerdict::allowed: break;
    case HandshakeOriginVerdict::origin_not_allowed: return refusal(403, "Origin not allowed");
    case HandshakeOriginVerdict::host_not_allowed: return refusal(403, "Host not allowed");
    }

    // Checked after every header test, so a bad request gets its 400 or 403 before any 426.
    if (!upgrade_offered) {
        return refusal(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    }

    // Subprotocols and extensions offered are never taken up.
    return Response{.status = 101, .websocket_accept = websocket_accept_value(*key)};
}

boost::asio::awaitable<void> relay_taken_over(boost::asio::ip::tcp::socket socket, std::string pending,
                                              SharedRelayTarget target)
{
    WebSocket ws(TakenOverSocket{std::move(socket), std::move(pending)});

    // Our own 101 is already on the wire. Beast opens a stream only through a
    // handshake; give it a well-formed request and swallow what it writes.
    http::request<http::empty_body> request{http::verb::get, "/websockify", 11};
    request.set(http::field::host, "pelmora");
    request.set(http::field::connection, "upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    boost::system::error_code ec;
    // Discarding is on only around accept, so Beast's 101 is dropped while later frames reach the
    // client; on an accept error the coroutine ends and the stream closes with ws.
    ws.next_layer().discard_writes = true;
    ws.accept(request, ec);
    ws.next_layer().discard_writes = false;
    if (ec) co_return;

    // Caps an incoming message at 64 MiB.
    ws.read_message_max(64 * 1024 * 1024);
    ws.write_buffer_bytes(128 * 1024);
    // With auto-fragmenting off and binary on, each message is written as one binary frame.
    ws.auto_fragment(false);
    ws.binary(true);

    co_await run_relay(std::move(ws), std::move(target));
}

}  // namespace pelmora
