// Response heads formatted for the wire (response.hpp).
#include "http/response.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "http/date.hpp"

namespace pelmora {

namespace {

// One row of the reason table: a status code and the reason phrase written after it on the status
// line.
struct StatusReason {
    unsigned status;
    std::string_view reason;
};

// reason_for scans this table in order, so row order does not matter; a status with no row, 500
// say, is still sent, with UNKNOWN_REASON as its phrase.
constexpr StatusReason REASONS[] = {
    {200, "OK"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {414, "URI Too Long"},
    {426, "Upgrade Required"},
    {431, "Request Header Fields Too Large"},
};
constexpr std::string_view UNKNOWN_REASON = "Unknown";

// constexpr so that longest_head can call it while measuring at compile time.
constexpr std::string_view reason_for(unsigned status)
{
    for (const StatusReason& row : REASONS) {
        if (row.status == status) return row.reason;
    }
    return UNKNOWN_REASON;
}

// Everything a head is made of. The same code measures a head (at compile
// time, for the worst case) and writes one (at run time).
struct HeadFields {
    unsigned status;
    int http_minor;
    ConnectionHeader connection;
    std::string_view content_type;
    std::string_view allow;
    std::string_view location;
    std::string_view date;
    std::size_t content_length;
    bool same_origin_frames_only;
    bool no_store;
};

template <class Sink>
constexpr void put_head(Sink& out, const HeadFields& head)
{
    // Any minor version other than 0 is written as HTTP/1.1.
    out.put(head.http_minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
    put_number(out, head.status);
    out.put(" ");
    out.put(reason_for(head.status));
    out.put("\r\n");
    if (!head.content_type.empty()) put_header(out, "content-type", head.content_type);
    if (!head.allow.empty()) put_header(out, "allow", head.allow);
    if (!head.location.empty()) put_header(out, "location", head.location);
    if (head.no_store) put_header(out, "cache-control", "no-store");
    if (head.same_origin_frames_only) {
        // The first for browsers that know only the older header.
        put_header(out, "x-frame-options", "SAMEORIGIN");
        put_header(out, "content-security-policy", HTML_PAGE_POLICY);
    }
    // Written on every head, 0 for an empty body, so the peer can tell where the answer ends on a
    // connection that stays open.
    out.put("content-length: ");
    put_number(out, head.content_length);
    out.put("\r\n");
    put_header(out, "date", head.date);
    // ConnectionHeader::none writes neither header and leaves the version's default: persistent
    // for HTTP/1.1, closing for HTTP/1.0.
    if (head.connection == ConnectionHeader::keep_alive) put_header(out, "connection", "keep-alive");
    if (head.connection == ConnectionHeader::close) put_header(out, "connection", "close");
    out.put("\r\n");
}

// Every status we have a reason for and one we have not (all three digits,
// see format_response_head), each way the head can end, and the longest
// values and body length there can be.
constexpr std::size_t longest_head()
{
    std::size_t longest = 0;
    // Six heads for each status: both minor versions times the three connection kinds.
    auto measure = [&longest](unsigned status) {
        for (int minor : {0, 1}) {
            for (ConnectionHeader connection :
                 {ConnectionHeader::none, ConnectionHeader::keep_alive, ConnectionHeader::close}) {
                HeadMeasure head;
                // The largest size_t gives the most digits content-length can print, and both
                // flags set to true put every optional header in.
                put_head(head,
                         HeadFields{status, minor, connection, head_filler(MAX_CONTENT_TYPE), head_filler(MAX_ALLOW),
                                    head_filler(MAX_LOCATION), head_filler(HTTP_DATE_SIZE),
                                    std::numeric_limits<std::size_t>::max(), true, true});
                longest = std::max(longest, head.size);
            }
        }
    };
    for (const StatusReason& row : REASONS) measure(row.status);
    // 999 has the most digits format_response_head lets through and takes the UNKNOWN_REASON
    // phrase, so that head is measured as well.
    measure(999);
    return longest;
}

// Checked at compile time: a longer reason phrase, a new header or a raised bound that makes some
// head exceed MAX_RESPONSE_HEAD stops the build.
static_assert(longest_head() <= MAX_RESPONSE_HEAD, "the longest response head does not fit its buffer");

}  // namespace

std::size_t format_response_head(const Response& response, int http_minor, ConnectionHeader connection,
                                 ResponseHead& out)
{
    // These are the bounds longest_head measured against, so any head that passes them fits within
    // what the static_assert proved.
    if (response.status > 999 || response.content_type.size() > MAX_CONTENT_TYPE || response.allow.size() > MAX_ALLOW ||
        response.location.size() > MAX_LOCATION) {
        throw std::length_error("a response head value beyond its bound");
    }
    // Taken at each call, so every head carries the time it was formatted.
    HttpDate date = current_http_date();
    HeadCopy head{out};
    put_head(head, HeadFields{response.status, http_minor, connection, response.content_type, response.allow,
                              response.location, date.view(), response.body.size(), response.same_origin_frames_only,
                              response.no_store});
    return head.size;
}

std::size_t format_error_head(unsigned status, ResponseHead& out)
{
    // Every error head is HTTP/1.1 with connection: close and content-length 0; no content-type,
    // allow or location is written.
    return format_response_head(Response{.status = status}, 1, ConnectionHeader::close, out);
}

}  // namespace pelmora
