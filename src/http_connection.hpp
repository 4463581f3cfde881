// The HTTP/1 conversation on one connection, over any Asio stream: the
// server runs it on TCP sockets, the fuzzer on in-memory streams. It parses
// each request, has it routed (routes.hpp) and writes the answer, in order,
// and says how the connection should end; closing it and handing it to a
// relay are the caller's (server.cpp).
//
// Its coroutines borrow the stream, the read buffer and the deadline rather
// than own them: the caller owns all three and awaits the conversation to its
// end, and needs them afterwards (the stream and the bytes read past a
// handshake go to the relay; the watchdog beside it waits on the deadline).
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "http_limits.hpp"
#include "http_response.hpp"
#include "routes.hpp"

namespace pelmora {

struct ConnectionEnd {
    enum Kind {
        drop,           // just close: the peer left, or gets no answer
        close_after,    // an answer was written; close without resetting it
        upgrade,        // a 101 was written: the relay takes over
    } kind = drop;
};

// When the conversation stops waiting for a peer that is slow to send a
// request head, or idle between requests. The conversation moves it; the
// server's watchdog ends the connection when it passes (a fuzzer's never
// does). Setting it cancels the watchdog's wait, which then waits anew.
struct HeadDeadline {
    boost::asio::steady_timer timer;
};

inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline std::string_view buffered(const boost::beast::flat_buffer& buffer)
{
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Reads no more than the part of the HTTP/2 preface still missing, so the
// bytes of an HTTP/1 request stay in `buffer` for its parser.
template <class Stream>
boost::asio::awaitable<bool> opens_with_http2_preface(Stream& stream, boost::beast::flat_buffer& buffer)
{
    for (;;) {
        std::string_view seen = buffered(buffer);
        if (!HTTP2_PREFACE.starts_with(seen)) co_return false;
        if (seen.size() == HTTP2_PREFACE.size()) co_return true;
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(HTTP2_PREFACE.size() - seen.size()),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return true;  // gone before saying anything we could answer
        buffer.commit(n);
    }
}

// The server's own answer to a request head it cannot take, or 0 for none.
inline unsigned automatic_error_status(const boost::system::error_code& ec, const boost::beast::flat_buffer& buffer)
{
    namespace http = boost::beast::http;
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return 0;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
    if (ec == http::error::bad_version) {
        // The parser takes only 1.0 and 1.1; an HTTP/2.0 request line gets no answer.
        std::string_view line = buffered(buffer);
        line = line.substr(0, line.find("\r\n"));
        if (line.ends_with(" HTTP/2.0")) return 0;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        // Still inside the request line: it is the target that is too long.
        return buffered(buffer).find('\n') == std::string_view::npos ? 414 : 431;
    }
    return 400;
}

inline bool expects_continue(const boost::beast::http::request_header<>& request)
{
    auto it = request.find(boost::beast::http::field::expect);
    return it != request.end() && boost::beast::iequals(it->value(), "100-continue");
}

// Feeds `parser` from the stream until `done(parser)` holds, or until a
// buffer_body's chunk is full (the caller gives it the next one). Instead of
// Beast's read algorithms: its header storage throws std::length_error on a
// field of 64 KiB or more, and that exception would escape the completion
// handler and leave the connection hanging; here it becomes header_limit.
template <class Stream, class Parser, class Done, class OnRead>
boost::asio::awaitable<boost::system::error_code> feed_parser(Stream& stream, boost::beast::flat_buffer& buffer,
                                                              Parser& parser, Done done, OnRead on_read)
{
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    for (;;) {
        if (buffer.size() != 0) {
            boost::system::error_code ec;
            std::size_t used = 0;
            try {
                used = parser.put(buffer.data(), ec);
            } catch (const std::length_error&) {
                co_return http::make_error_code(http::error::header_limit);
            }
            buffer.consume(used);
            if (ec == http::error::need_buffer) co_return boost::system::error_code{};
            if (ec && ec != http::error::need_more) co_return ec;
            if (done(parser)) co_return boost::system::error_code{};
            if (!ec && used != 0) continue;
        }
        if (buffer.size() >= buffer.max_size()) co_return http::make_error_code(http::error::buffer_overflow);
        std::size_t room = std::min<std::size_t>(65536, buffer.max_size() - buffer.size());
        auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(room), asio::as_tuple(asio::use_awaitable));
        if (read_ec == asio::error::eof) {
            if (!parser.got_some()) co_return http::make_error_code(http::error::end_of_stream);
            boost::system::error_code eof_ec;
            parser.put_eof(eof_ec);
            co_return eof_ec ? eof_ec : http::make_error_code(http::error::partial_message);
        }
        if (read_ec) co_return read_ec;
        buffer.commit(n);
        on_read();
    }
}

// A request whose body framing we cannot tell for sure: a Transfer-Encoding
// that does not end in chunked. Taking it with a Content-Length body, or with
// none, would let its real body be read as the next request (smuggling).
template <class Parser>
bool has_unusable_transfer_encoding(const Parser& parser)
{
    const auto& request = parser.get();
    return request.find(boost::beast::http::field::transfer_encoding) != request.end() && !parser.chunked();
}

// Writes the server's own answer (400, 408, 414, 431), which always closes.
template <class Stream>
boost::asio::awaitable<ConnectionEnd> refuse(Stream& stream, unsigned status)
{
    namespace asio = boost::asio;
    ResponseHead head;
    std::size_t size = format_error_head(status, head);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head.data(), size),
                                              asio::as_tuple(asio::use_awaitable));
    co_return ConnectionEnd{ec ? ConnectionEnd::drop : ConnectionEnd::close_after};
}

// Serves requests in order. `deadline` starts out at the limit for the first
// request head (counted from the accept); after that, each head must be
// complete within REQUEST_HEAD_TIME_LIMIT of its first byte, and the wait
// for it may last KEEP_ALIVE_IDLE_LIMIT.
template <class Stream>
boost::asio::awaitable<ConnectionEnd> serve_http1(Stream& stream, boost::beast::flat_buffer& buffer,
                                                  std::shared_ptr<const RouterState> state, HeadDeadline& deadline)
{
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

    if (co_await opens_with_http2_preface(stream, buffer)) co_return ConnectionEnd{};

    // GCC 12 miscompiles a co_await inside a larger expression (?:, an
    // initialiser list); every co_await here is a statement of its own.
    ResponseHead head;

    for (bool first = true;; first = false) {
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(MAX_REQUEST_HEAD);
        parser.body_limit(boost::none);  // bodies are read in chunks and dropped

        bool idle = false;
        if (!first) {
            idle = buffer.size() == 0;  // else the next request is already here
            deadline.timer.expires_after(idle ? KEEP_ALIVE_IDLE_LIMIT : REQUEST_HEAD_TIME_LIMIT);
        }
        auto head_begins = [&deadline, &idle] {
            if (!idle) return;
            idle = false;
            deadline.timer.expires_after(REQUEST_HEAD_TIME_LIMIT);
        };
        boost::system::error_code ec = co_await feed_parser(
            stream, buffer, parser, [](const auto& p) { return p.is_header_done(); }, head_begins);
        if (ec) {
            unsigned status = automatic_error_status(ec, buffer);
            if (status == 0) co_return ConnectionEnd{};
            ConnectionEnd end = co_await refuse(stream, status);
            co_return end;
        }

        const auto& request = parser.get();
        unsigned too_large = 0;
        if (request.target().size() > MAX_REQUEST_TARGET) too_large = 414;
        else if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) > MAX_HEADER_LINES) too_large = 431;
        if (too_large != 0) {
            ConnectionEnd end = co_await refuse(stream, too_large);
            co_return end;
        }
        if (has_unusable_transfer_encoding(parser)) {
            ConnectionEnd end = co_await refuse(stream, 400);
            co_return end;
        }
        // The head is in: nothing more is timed on this request.
        deadline.timer.expires_at(boost::asio::steady_timer::time_point::max());

        bool keep_alive = request.keep_alive();
        if (!parser.is_done()) {
            if (expects_continue(request)) {
                // The client waits for a go-ahead we never give: answer, then close.
                keep_alive = false;
            } else {
                std::array<char, 8192> scratch;
                while (!parser.is_done()) {
                    parser.get().body().data = scratch.data();
                    parser.get().body().size = scratch.size();
                    boost::system::error_code body_ec = co_await feed_parser(
                        stream, buffer, parser, [](const auto& p) { return p.is_done(); }, [] {});
                    if (body_ec) {
                        // A malformed body (a bad chunk size, say) is answered
                        // like a malformed head; a peer that left is not.
                        if (automatic_error_status(body_ec, buffer) == 0) co_return ConnectionEnd{};
                        ConnectionEnd end = co_await refuse(stream, 400);
                        co_return end;
                    }
                }
            }
        }

        bool upgrade_offered = request.version() == 11 && request.find(http::field::upgrade) != request.end();
        Response response = dispatch(*state, request, upgrade_offered);

        int minor = request.version() == 10 ? 0 : 1;
        ConnectionHeader connection = ConnectionHeader::none;
        if (minor == 1 && !keep_alive) connection = ConnectionHeader::close;
        if (minor == 0 && keep_alive) connection = ConnectionHeader::keep_alive;
        std::size_t size = format_response_head(response, minor, connection, head);
        std::string_view body = request.method() == http::verb::head ? std::string_view() : response.body;
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), size),
                                                  asio::buffer(body.data(), body.size())};
        auto [write_ec, written] = co_await asio::async_write(stream, buffers, use_tuple);
        if (write_ec) co_return ConnectionEnd{};

        if (response.status == 101) co_return ConnectionEnd{ConnectionEnd::upgrade};
        if (!keep_alive) co_return ConnectionEnd{ConnectionEnd::close_after};
    }
}

}  // namespace pelmora
