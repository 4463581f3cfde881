#include <gtest/gtest.h>

#include "http_response.hpp"
#include "relay.hpp"

namespace pelmora {
namespace {

TEST(RelayTarget, LiteralAddressesNamesAndErrors)
{
    struct {
        std::string_view target;
        const char* literal;  // endpoint as Asio prints it, or nullptr
        const char* host;
        std::uint16_t port;
        const char* error;
    } cases[] = {
        {"127.0.0.1:5900", "127.0.0.1:5900", "", 0, ""},
        {"[::1]:5901", "[::1]:5901", "", 0, ""},
        {"localhost:5900", nullptr, "localhost", 5900, ""},
        {"vnc.example:+5900", nullptr, "vnc.example", 5900, ""},
        {"127.0.0.1:05900", "127.0.0.1:5900", "", 0, ""},
        {"a:b:7", nullptr, "a:b", 7, ""},  // split at the last colon
        {"host:0", nullptr, "host", 0, ""},
        {"host:65535", nullptr, "host", 65535, ""},
        {"localhost", nullptr, "", 0, "invalid socket address"},
        {"", nullptr, "", 0, "invalid socket address"},
        {"host:70000", nullptr, "", 0, "invalid port value"},
        {"host:", nullptr, "", 0, "invalid port value"},
        {"host:-1", nullptr, "", 0, "invalid port value"},
        {"host:+", nullptr, "", 0, "invalid port value"},
        {"host:59 00", nullptr, "", 0, "invalid port value"},
        {"[::1]", nullptr, "", 0, "invalid port value"},
        {"1.2.3:80", nullptr, "1.2.3", 80, ""},  // not a literal: looked up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target));
        RelayTarget parsed = parse_relay_target(c.target);
        EXPECT_EQ(parsed.text, c.target);
        EXPECT_EQ(parsed.error, c.error);
        if (c.literal != nullptr) {
            ASSERT_TRUE(parsed.literal.has_value());
            std::ostringstream text;
            text << *parsed.literal;
            EXPECT_EQ(text.str(), c.literal);
        } else {
            EXPECT_FALSE(parsed.literal.has_value());
            EXPECT_EQ(parsed.host, c.host);
            EXPECT_EQ(parsed.port, c.port);
        }
    }
}

TEST(HttpDate, ImfFixdateAcrossCalendarEdges)
{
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
    std::string text(head.data(), format_response_head(found, 1, ConnectionHeader::none, head));
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\ncontent-type: text/javascript\r\ncontent-length: 3\r\ndate: "));
    EXPECT_TRUE(text.ends_with(" GMT\r\n\r\n"));

    Response not_allowed{.status = 405, .allow = "GET,HEAD"};
    text.assign(head.data(), format_response_head(not_allowed, 0, ConnectionHeader::keep_alive, head));
    EXPECT_TRUE(text.starts_with("HTTP/1.0 405 Method Not Allowed\r\nallow: GET,HEAD\r\ncontent-length: 0\r\ndate: "));
    EXPECT_TRUE(text.ends_with("\r\nconnection: keep-alive\r\n\r\n"));

    Response switching{.status = 101, .websocket_accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="};
    text.assign(head.data(), format_response_head(switching, 1, ConnectionHeader::none, head));
    EXPECT_TRUE(text.starts_with("HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
                                 "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\ndate: "));
    EXPECT_EQ(text.find("content-length"), std::string::npos);
}

}  // namespace
}  // namespace pelmora
