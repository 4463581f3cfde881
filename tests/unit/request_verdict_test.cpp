// The two judges of a request: the answer to a head that could not be read,
// by how the read ended and what was left unread; the rules a complete head
// must pass; how a dropped body ended; and the trailer of a chunked body.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "http/limits.hpp"
#include "http/request_verdict.hpp"

namespace pelmora {

// For gtest's messages.
void PrintTo(const RequestVerdict& verdict, std::ostream* out)
{
    // The names are picked by the action's value, so they stand in the order serve, drop, refuse.
    static constexpr const char* ACTIONS[] = {"serve", "drop", "refuse"};
    *out << ACTIONS[verdict.action] << " " << verdict.status;
}

namespace {

namespace http = boost::beast::http;

// A default verdict is what the cases take as serve; DROP names only the action and leaves the
// status at its default.
constexpr RequestVerdict SERVE{};
constexpr RequestVerdict DROP{RequestVerdict::drop};

constexpr RequestVerdict refused(unsigned status)
{
    return RequestVerdict{RequestVerdict::refuse, status};
}

// The unread bytes tell where the read stopped. With no line end yet, a header_limit or a full
// buffer is in the request line and gives 414; after one, even a bare "\n", it gives 431. A spent
// memory budget gives 431 either way. A bad_version whose request line says HTTP/2.0 is dropped
// unanswered; HTTP/2.0 in a later line does not count, and any other version gets 400.
TEST(RequestVerdict, OnAHeadThatCouldNotBeRead)
{
    struct {
        const char* name;
        boost::system::error_code error;
        std::string_view unread;
        RequestVerdict expected;
    } cases[] = {
        {"out_of_budget", large_head_memory_exhausted(), "GET / HTTP/1.1\r\nX: ", refused(431)},
        {"out_of_budget_in_request_line", large_head_memory_exhausted(), "GET /aaaa", refused(431)},
        {"peer_reset", boost::asio::error::connection_reset, "GET / HTTP/1.1\r\n", DROP},
        {"gone_before_a_byte", http::error::end_of_stream, "", DROP},
        {"gone_inside_the_head", http::error::partial_message, "GET / HTTP/1.1\r\nHo", DROP},
        {"http2_request_line", http::error::bad_version, "GET / HTTP/2.0\r\nHost: x\r\n", DROP},
        {"http2_request_line_alone", http::error::bad_version, "GET / HTTP/2.0", DROP},
        {"other_version", http::error::bad_version, "GET / HTTP/1.2\r\n", refused(400)},
        {"http2_in_a_later_line", http::error::bad_version, "GET / HTTP/3.0\r\nX: HTTP/2.0\r\n", refused(400)},
        {"header_limit_in_request_line", http::error::header_limit, "GET /aaaa", refused(414)},
        {"header_limit_in_fields", http::error::header_limit, "GET / HTTP/1.1\r\nX: aaaa", refused(431)},
        {"buffer_full_in_request_line", http::error::buffer_overflow, "GET /aaaa", refused(414)},
        {"buffer_full_in_fields", http::error::buffer_overflow, "GET / HTTP/1.1\nX: aaaa", refused(431)},
        {"bad_method", http::error::bad_method, "G@T / HTTP/1.1\r\n", refused(400)},
        {"bad_target", http::error::bad_target, "GET \x01 HTTP/1.1\r\n", refused(400)},
        {"bad_field", http::error::bad_field, "GET / HTTP/1.1\r\nX Y: z\r\n", refused(400)},
        {"bad_content_length", http::error::bad_content_length, "", refused(400)},
        {"folded_line", folded_header_line(), "", refused(400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict_on_read_error(c.error, c.unread), c.expected);
        // A complete head is not looked at once reading it failed.
        RequestParser parser;
        // The fresh parser has read nothing, so this verdict can only come from the error and the
        // unread bytes, and must match the one above.
        EXPECT_EQ(judge_request_head(c.error, c.unread, parser), c.expected);
    }
}

TEST(RequestVerdict, OnACompleteHead)
{
    // With the leading '/' the target is MAX_REQUEST_TARGET + 1 bytes, one past the limit, and
    // gets 414.
    std::string long_target = "GET /" + std::string(MAX_REQUEST_TARGET, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // The Host line plus MAX_HEADER_LINES - 1 lines of X make exactly MAX_HEADER_LINES field
    // lines, which is served; too_many_lines takes one more and gets 431. It is copied before the
    // blank line is appended, so each head ends just once.
    std::string many_lines = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (std::size_t i = 1; i < MAX_HEADER_LINES; ++i) many_lines += "X: 1\r\n";
    std::string too_many_lines = many_lines + "X: 1\r\n\r\n";
    many_lines += "\r\n";
    // Transfer-Encoding passes only when its last coding over all its fields is chunked, in any
    // case and with trailing space but no parameter, and never on HTTP/1.0. The authority form is
    // taken only with CONNECT, and a second Origin is refused as a second Host is.
    struct {
        const char* name;
        std::string head;
        RequestVerdict expected;
    } cases[] = {
        {"plain", "GET / HTTP/1.1\r\nHost: localhost:6080\r\n\r\n", SERVE},
        {"target_too_long", long_target, refused(414)},
        {"most_lines", many_lines, SERVE},
        {"too_many_lines", too_many_lines, refused(431)},
        {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", SERVE},
        {"transfer_encoding_not_chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
         refused(400)},
        {"http10_without_host", "GET / HTTP/1.0\r\n\r\n", SERVE},
        {"http11_without_host", "GET / HTTP/1.1\r\n\r\n", refused(400)},
        {"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", refused(400)},
        {"host_with_empty_port", "GET / HTTP/1.1\r\nHost: localhost:\r\n\r\n", refused(400)},
        {"host_with_zone", "GET / HTTP/1.1\r\nHost: [fe80::1%lo]\r\n\r\n", refused(400)},
        {"host_ipv6", "GET / HTTP/1.1\r\nHost: [fe80::1]:6080\r\n\r\n", SERVE},
        {"chunked_with_parameter", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked;q=1\r\n\r\n",
         refused(400)},
        {"chunked_after_gzip",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: Chunked \r\n\r\n", SERVE},
        {"http10_with_transfer_encoding", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", refused(400)},
        {"target_without_slash", "GET index.html HTTP/1.1\r\nHost: x\r\n\r\n", refused(400)},
        {"absolute_form", "GET http://x/index.html HTTP/1.1\r\nHost: x\r\n\r\n", SERVE},
        {"asterisk_form", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", SERVE},
        {"authority_form", "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n", SERVE},
        {"authority_form_for_get", "GET x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n", refused(400)},
        {"two_origins", "GET / HTTP/1.1\r\nHost: x\r\nOrigin: http://x\r\nOrigin: http://y\r\n\r\n", refused(400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestParser parser;
        // This limit lets the long target and the many lines through the parser, so the refusals
        // here come from judge_request_head; the assertion below checks that the head was read
        // whole.
        parser.header_limit(MAX_REQUEST_HEAD);
        boost::system::error_code ec;
        parser.put(boost::asio::buffer(c.head), ec);
        ASSERT_TRUE(parser.is_header_done()) << ec.message();
        // An empty error and no unread bytes stand for a read that succeeded.
        EXPECT_EQ(judge_request_head({}, "", parser), c.expected);
    }
}

// A line inside the head that opens with a space or a tab continues the line before it and counts
// as folded; spaces within a value do not, and nothing after the blank line that ends the head is
// looked at.
TEST(RequestVerdict, FoldedLines)
{
    struct {
        const char* head;
        bool folded;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},      {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", true},   {"GET / HTTP/1.1\r\nX: a b\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n body", false},  // after the head: a body's byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.head)));
        EXPECT_EQ(has_folded_line(c.head), c.folded);
    }
}

TEST(RequestVerdict, OnHowABodyWasDropped)
{
    EXPECT_EQ(judge_body_end(BodyEnd::done), SERVE);
    EXPECT_EQ(judge_body_end(BodyEnd::left), SERVE);
    EXPECT_EQ(judge_body_end(BodyEnd::gone), DROP);
    EXPECT_EQ(judge_body_end(BodyEnd::malformed), refused(400));
    EXPECT_EQ(judge_body_end(BodyEnd::too_large), refused(431));
}

// measure_trailer counts from the last chunk's line, with any line end of the chunk before it,
// through the blank line: "0\r\nX: 1\r\n\r\n" is 3 + 6 + 2 = 11 bytes and one field line, and a
// request behind it is not counted. Without that blank line it gives nothing.
TEST(RequestVerdict, TrailerFromTheLastChunk)
{
    struct {
        const char* name;
        std::string_view text;
        std::optional<std::size_t> size;
        std::size_t lines;
    } cases[] = {
        {"none", "0\r\n\r\n", 5, 0},
        {"after_the_chunk_before", "\r\n0\r\n\r\n", 7, 0},
        {"extension", "0;name=value\r\n\r\n", 16, 0},
        {"two_fields", "0\r\nX: 1\r\nY: 2\r\n\r\n", 17, 2},
        {"next_request_behind", "0\r\nX: 1\r\n\r\nGET / HTTP/1.1\r\n\r\n", 11, 1},
        {"unfinished", "0\r\nX: 1\r\n", std::nullopt, 0},
        {"chunk_line_unfinished", "0", std::nullopt, 0},
        {"empty", "", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto trailer = measure_trailer(c.text);
        ASSERT_EQ(trailer.has_value(), c.size.has_value());
        // A case without a size has nothing more to compare.
        if (!trailer) continue;
        EXPECT_EQ(trailer->size, *c.size);
        EXPECT_EQ(trailer->lines, c.lines);
    }
}

}  // namespace
}  // namespace pelmora
