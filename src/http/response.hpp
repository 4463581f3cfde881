// A plain HTTP answer, and how its head goes on the wire. Bodies are views
// of static bytes (bundle files, fixed texts), so sending a response copies
// no body; only a redirect owns a text, its Location. The switch to WebSocket is an answer of its
// own (upgrade.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/head_writer.hpp"

namespace pelmora {

struct Response {
    unsigned status = 200;
    std::string_view content_type{};  // empty: no content-type header
    std::string_view allow{};         // empty: no allow header
    std::string_view body{};          // static bytes
    // HTML pages: only pages of the same origin may frame them (the
    // X-Frame-Options header and HTML_PAGE_POLICY), and they connect to
    // their own origin alone.
    bool same_origin_frames_only = false;
    std::string location{};  // empty: no location header
    // cache-control: no-store, for an answer no cache may keep (a redirect
    // that holds only while the user leaves https on).
    bool no_store = false;
};

// The Content-Security-Policy of every HTML page. frame-ancestors: no site
// of another origin shows the client in a frame. connect-src: the client's
// pages take where they connect from their address (vnc_lite.html reads
// host, port and path from its query string), so a link of anyone's making
// could send the page, with the password typed into it, to another server;
// the page may open its WebSocket to its own origin only ('self' covers ws:
// and wss: of the same host and port).
inline constexpr std::string_view HTML_PAGE_POLICY = "frame-ancestors 'self'; connect-src 'self'";

enum class ConnectionHeader { none, keep_alive, close };

// The longest values a handler puts in a head. Where they come from checks
// them against these at compile time (the media type table, the route table,
// the handshake's refusals).
inline constexpr std::size_t MAX_CONTENT_TYPE = 100;
inline constexpr std::size_t MAX_ALLOW = 16;
// A redirect to a longer address is not made (web/routes.cpp).
inline constexpr std::size_t MAX_LOCATION = 512;

// The content type of the program's own short texts: the handshake's
// refusals and the https notice.
inline constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";
static_assert(PLAIN_TEXT.size() <= MAX_CONTENT_TYPE);

// Writes the status line and headers (Date, Content-Length, the handler's
// own headers, the framing rule) into `out`; returns the bytes used.
// `http_minor` is the request's minor version (0 or 1). A value beyond its
// bound above, or a status of more than three digits, is a bug of ours and
// throws std::length_error (the connection's task reports it and ends).
std::size_t format_response_head(const Response& response, int http_minor, ConnectionHeader connection,
                                 ResponseHead& out);

// A response of the server itself (400, 408, 414, 431): empty body, then close.
std::size_t format_error_head(unsigned status, ResponseHead& out);

}  // namespace pelmora
