// The heads of the answers: the date across calendar edges, and a
// response's and an upgrade's headers as they go on the wire.
#include <gtest/gtest.h>

#include "http/date.hpp"
#include "http/response.hpp"
#include "http/upgrade.hpp"

namespace pelmora {
namespace {

TEST(HttpDate, ImfFixdateAcrossCalendarEdges)
{
    // Seconds since the epoch and the IMF-fixdate expected for each: the epoch itself, a leap day
    // in a century year and a century's last second test the calendar arithmetic at its edges.
    struct {
        long long seconds;
        const char* expected;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1798410150, "Sun, 27 Dec 2026 22:22:30 GMT"},
        {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_http_date(c.seconds), c.expected);
}

TEST(ResponseHead, HeadersOnTheWire)
{
    ResponseHead head;
    Response found{.status = 200, .content_type = "text/javascript", .body = "abc"};
    // The call writes into `head` and returns the byte count, so the text is the buffer's first
    // that many bytes; a version argument of 1 gives HTTP/1.1.
    std::string text(head.data(), format_response_head(found, 1, ConnectionHeader::none, head));
    // The date changes with the clock, so only the text before and after it is pinned.
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\ncontent-type: text/javascript\r\ncontent-length: 3\r\ndate: "));
    EXPECT_TRUE(text.ends_with(" GMT\r\n\r\n"));

    Response not_allowed{.status = 405, .allow = "GET,HEAD"};
    text.assign(head.data(), format_response_head(not_allowed, 0, ConnectionHeader::keep_alive, head));
    EXPECT_TRUE(text.starts_with("HTTP/1.0 405 Method Not Allowed\r\nallow: GET,HEAD\r\ncontent-length: 0\r\ndate: "));
    // With version 0 and keep_alive, a connection line follows the date.
    EXPECT_TRUE(text.ends_with("\r\nconnection: keep-alive\r\n\r\n"));

    Upgrade switching{.websocket_accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="};
    text.assign(head.data(), format_upgrade_head(switching, head));
    EXPECT_TRUE(
        text.starts_with("HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
                         "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\ndate: "));
    EXPECT_TRUE(text.ends_with(" GMT\r\n\r\n"));
    // The 101 head carries no content-length at all.
    EXPECT_EQ(text.find("content-length"), std::string::npos);
}

}  // namespace
}  // namespace pelmora
