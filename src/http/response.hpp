// What a handler answers, and how it goes on the wire. Bodies are views of
// static bytes (bundle files, fixed texts), so a response owns nothing large
// and sending it copies no body.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace pelmora {

struct Response {
    unsigned status = 200;
    std::string_view content_type{};   // empty: no content-type header
    std::string_view allow{};          // empty: no allow header
    std::string_view body{};           // static bytes
    // HTML pages: only pages of the same origin may frame them (the
    // X-Frame-Options and Content-Security-Policy frame-ancestors headers).
    bool same_origin_frames_only = false;
    // Only on an accepted WebSocket handshake (101):
    std::string websocket_accept{};    // Sec-WebSocket-Accept value
};

// "Tue, 15 Dec 2026 22:22:30 GMT" for a count of seconds since the epoch.
std::string format_http_date(long long unix_seconds);

inline constexpr std::size_t HTTP_DATE_SIZE = 29;

// A Date value, held by value: it stays valid whatever the thread that made
// it does next.
struct HttpDate {
    std::array<char, HTTP_DATE_SIZE> text{};  // "Tue, 15 Dec 2026 22:22:30 GMT"
    std::string_view view() const { return {text.data(), text.size()}; }
};

// The current Date value, formatted at most once a second per thread.
HttpDate current_http_date();

enum class ConnectionHeader { none, keep_alive, close };

// The longest values a handler puts in a head. Where they come from checks
// them against these at compile time (the media type table, the route table,
// the handshake's refusals); a Sec-WebSocket-Accept value is always 28.
inline constexpr std::size_t MAX_CONTENT_TYPE = 100;
inline constexpr std::size_t MAX_ALLOW = 16;
inline constexpr std::size_t WEBSOCKET_ACCEPT_SIZE = 28;

// Room for the longest head those bounds allow, which http_response.cpp
// works out and checks against this at compile time.
inline constexpr std::size_t MAX_RESPONSE_HEAD = 512;
using ResponseHead = std::array<char, MAX_RESPONSE_HEAD>;

// Writes the status line and headers (Date, Content-Length where the body has
// a length, the handler's own headers, the framing rule) into `out`;
// returns the bytes used.
// `http_minor` is the request's minor version (0 or 1). A value beyond its
// bound above, or a status of more than three digits, is a bug of ours and
// throws std::length_error (the connection's task reports it and ends).
std::size_t format_response_head(const Response& response, int http_minor,
                                 ConnectionHeader connection, ResponseHead& out);

// A response of the server itself (400, 414, 431): empty body, then close.
std::size_t format_error_head(unsigned status, ResponseHead& out);

}  // namespace pelmora
