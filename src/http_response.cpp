/*
 * Builds HTTP response heads as text in a fixed ResponseHead buffer. format_response_head writes
 * the status line, then either the WebSocket handshake headers for a 101 or the content headers,
 * date and connection choice, and ends with the blank line; format_error_head uses it for a
 * close-bound HTTP/1.1 answer. The Date value comes from current_http_date, which formats the
 * clock once per second per thread with format_http_date and hands out copies of the cached text.
 */
#include "http_response.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <charconv>
#include <cstring>

namespace pelmora {

// Only the statuses the handlers produce are named; any other number gets "Unknown", so the status
// line still has a reason phrase.
std::string_view reason_phrase(unsigned status)
{
    switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    default: return "Unknown";
    }
}

// Formats the Date header's fixed form; 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string format_http_date(long long unix_seconds)
{
    static constexpr const char* WEEKDAYS[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Division truncates toward zero, so -1 first gives days 0 and seconds -1; the correction
    // turns this into day -1 at 86399, that is 23:59:59.
    long long days = unix_seconds / 86400;
    long long seconds = unix_seconds % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    // Adding 7 before the second modulo keeps the index within 0..6 for negative days: day -1
    // gives 6, Wed.
    const char* weekday = WEEKDAYS[((days % 7) + 7) % 7];  // 1970-01-01 was a Thursday

    // Civil date from a day count (H. Hinnant's algorithm).
    long long z = days + 719468;
    // era counts whole cycles of 146097 days; subtracting 146096 first makes the division round
    // down for a negative z.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long year = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March as 0, so mp 10 and 11 are January and February of the next year,
    // which is why year is raised below; for 0 seconds mp is 10, giving January 1970.
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1;
    long long month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;

    // A four-digit year gives 29 characters, and n is the count snprintf reports.
    char text[64];
    int n = std::snprintf(text, sizeof text, "%s, %02lld %s %04lld %02lld:%02lld:%02lld GMT", weekday, day,
                          MONTHS[month - 1], year, seconds / 3600, seconds / 60 % 60, seconds % 60);
    return std::string(text, static_cast<std::size_t>(n));
}

// The cache starts at second -1, so the first call on each thread formats; being thread_local, it
// needs no locking.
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

// Appends into a fixed head buffer; values that would not fit are a bug of
// ours (every header value is short and of our own making), so they are cut.
struct HeadWriter {
    // Borrowed: the writer must not outlive the head it fills. size counts the bytes written and
    // is the caller's result.
    ResponseHead& out;
    std::size_t size = 0;

    void put(std::string_view text)
    {
        // Once out is full, later puts copy nothing and size stays at out.size().
        std::size_t n = std::min(text.size(), out.size() - size);
        std::memcpy(out.data() + size, text.data(), n);
        size += n;
    }
    void put_number(std::size_t value)
    {
        // 24 bytes hold any 64-bit value in decimal (at most 20 digits).
        char digits[24];
        auto result = std::to_chars(digits, digits + sizeof digits, value);
        put(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
    }
    void status_line(int http_minor, unsigned status)
    {
        // Any minor version other than 0 is answered as HTTP/1.1.
        put(http_minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
        put_number(status);
        put(" ");
        put(reason_phrase(status));
        put("\r\n");
    }
    void header(std::string_view name, std::string_view value)
    {
        put(name);
        put(": ");
        put(value);
        put("\r\n");
    }
};

}  // namespace

std::size_t format_response_head(const Response& response, int http_minor, ConnectionHeader connection,
                                 ResponseHead& out)
{
    HeadWriter head{out};
    head.status_line(http_minor, response.status);
    // A 101 carries no body, so its head ends after the handshake headers, without content-type,
    // allow or content-length.
    if (response.status == 101) {
        head.header("connection", "upgrade");
        head.header("upgrade", "websocket");
        head.header("sec-websocket-accept", response.websocket_accept);
        head.header("date", current_http_date().view());
        head.put("\r\n");
        return head.size;
    }
    if (!response.content_type.empty()) head.header("content-type", response.content_type);
    if (!response.allow.empty()) head.header("allow", response.allow);
    // content-length is sent even when the body is empty, so a keep-alive client knows where the
    // answer ends.
    head.put("content-length: ");
    head.put_number(response.body.size());
    head.put("\r\n");
    head.header("date", current_http_date().view());
    // Any other ConnectionHeader value writes no connection header.
    if (connection == ConnectionHeader::keep_alive) head.header("connection", "keep-alive");
    if (connection == ConnectionHeader::close) head.header("connection", "close");
    head.put("\r\n");
    return head.size;
}

// Only the status is set; every other field keeps Response's defaults.
std::size_t format_error_head(unsigned status, ResponseHead& out)
{
    return format_response_head(Response{.status = status}, 1, ConnectionHeader::close, out);
}

}  // namespace pelmora
