// Response heads formatted for the wire (http_response.hpp).
#include "http/response.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace pelmora {

namespace {

struct StatusReason {
    unsigned status;
    std::string_view reason;
};

constexpr StatusReason REASONS[] = {
    {101, "Switching Protocols"},
    {200, "OK"},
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

constexpr std::string_view reason_for(unsigned status)
{
    for (const StatusReason& row : REASONS) {
        if (row.status == status) return row.reason;
    }
    return UNKNOWN_REASON;
}

}  // namespace

std::string format_http_date(long long unix_seconds)
{
    static constexpr const char* WEEKDAYS[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long long days = unix_seconds / 86400;
    long long seconds = unix_seconds % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    const char* weekday = WEEKDAYS[((days % 7) + 7) % 7];  // 1970-01-01 was a Thursday

    // Civil date from a day count (H. Hinnant's algorithm).
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long year = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1;
    long long month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;

    char text[64];
    int n = std::snprintf(text, sizeof text, "%s, %02lld %s %04lld %02lld:%02lld:%02lld GMT", weekday, day,
                          MONTHS[month - 1], year, seconds / 3600, seconds / 60 % 60, seconds % 60);
    return std::string(text, static_cast<std::size_t>(n));
}

HttpDate current_http_date()
{
    struct Cache {
        long long second = -1;
        HttpDate date;
    };
    thread_local Cache cache;
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    if (now != cache.second) {
        // Four-digit years fill the value exactly; none other reaches us.
        std::string text = format_http_date(now);
        std::memcpy(cache.date.text.data(), text.data(), std::min(text.size(), cache.date.text.size()));
        cache.second = now;
    }
    return cache.date;
}

namespace {

// Everything a head is made of. The same code measures a head (at compile
// time, for the worst case) and writes one (at run time).
struct HeadFields {
    unsigned status;
    int http_minor;
    ConnectionHeader connection;
    std::string_view content_type;
    std::string_view allow;
    std::string_view websocket_accept;
    std::string_view date;
    std::size_t content_length;
    bool same_origin_frames_only;
};

struct Measure {
    std::size_t size = 0;
    constexpr void put(std::string_view text) { size += text.size(); }
};

struct Copy {
    ResponseHead& out;
    std::size_t size = 0;
    void put(std::string_view text)
    {
        std::memcpy(out.data() + size, text.data(), text.size());
        size += text.size();
    }
};

template <class Sink>
constexpr void put_number(Sink& out, std::size_t value)
{
    char digits[20] = {};  // enough for any 64-bit value
    std::size_t n = sizeof digits;
    do {
        digits[--n] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.put(std::string_view(digits + n, sizeof digits - n));
}

template <class Sink>
constexpr void put_header(Sink& out, std::string_view name, std::string_view value)
{
    out.put(name);
    out.put(": ");
    out.put(value);
    out.put("\r\n");
}

template <class Sink>
constexpr void put_head(Sink& out, const HeadFields& head)
{
    out.put(head.http_minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
    put_number(out, head.status);
    out.put(" ");
    out.put(reason_for(head.status));
    out.put("\r\n");
    if (head.status == 101) {
        put_header(out, "connection", "upgrade");
        put_header(out, "upgrade", "websocket");
        put_header(out, "sec-websocket-accept", head.websocket_accept);
        put_header(out, "date", head.date);
        out.put("\r\n");
        return;
    }
    if (!head.content_type.empty()) put_header(out, "content-type", head.content_type);
    if (!head.allow.empty()) put_header(out, "allow", head.allow);
    if (head.same_origin_frames_only) {
        // The first for browsers that know only the older header.
        put_header(out, "x-frame-options", "SAMEORIGIN");
        put_header(out, "content-security-policy", "frame-ancestors 'self'");
    }
    out.put("content-length: ");
    put_number(out, head.content_length);
    out.put("\r\n");
    put_header(out, "date", head.date);
    if (head.connection == ConnectionHeader::keep_alive) put_header(out, "connection", "keep-alive");
    if (head.connection == ConnectionHeader::close) put_header(out, "connection", "close");
    out.put("\r\n");
}

// Stands in for values of the longest allowed length; only their sizes count.
constexpr char FILLER[std::max({MAX_CONTENT_TYPE, MAX_ALLOW, WEBSOCKET_ACCEPT_SIZE, HTTP_DATE_SIZE})] = {};

constexpr std::string_view filler(std::size_t size)
{
    return std::string_view(FILLER, size);
}

// Every status we have a reason for and one we have not (all three digits,
// see format_response_head), each way the head can end, and the longest
// values and body length there can be.
constexpr std::size_t longest_head()
{
    std::size_t longest = 0;
    auto measure = [&longest](unsigned status) {
        for (int minor : {0, 1}) {
            for (ConnectionHeader connection :
                 {ConnectionHeader::none, ConnectionHeader::keep_alive, ConnectionHeader::close}) {
                Measure head;
                put_head(head, HeadFields{status, minor, connection, filler(MAX_CONTENT_TYPE), filler(MAX_ALLOW),
                                          filler(WEBSOCKET_ACCEPT_SIZE), filler(HTTP_DATE_SIZE),
                                          std::numeric_limits<std::size_t>::max(), true});
                longest = std::max(longest, head.size);
            }
        }
    };
    for (const StatusReason& row : REASONS) measure(row.status);
    measure(999);
    return longest;
}

static_assert(longest_head() <= MAX_RESPONSE_HEAD, "the longest response head does not fit its buffer");

}  // namespace

std::size_t format_response_head(const Response& response, int http_minor, ConnectionHeader connection,
                                 ResponseHead& out)
{
    if (response.status > 999 || response.content_type.size() > MAX_CONTENT_TYPE ||
        response.allow.size() > MAX_ALLOW || response.websocket_accept.size() > WEBSOCKET_ACCEPT_SIZE) {
        throw std::length_error("a response head value beyond its bound");
    }
    HttpDate date = current_http_date();
    Copy head{out};
    put_head(head, HeadFields{response.status, http_minor, connection, response.content_type, response.allow,
                              response.websocket_accept, date.view(), response.body.size(),
                              response.same_origin_frames_only});
    return head.size;
}

std::size_t format_error_head(unsigned status, ResponseHead& out)
{
    return format_response_head(Response{.status = status}, 1, ConnectionHeader::close, out);
}

}  // namespace pelmora
