// The HTTP/1 conversation on one connection, over any Asio stream: the
// server runs it on TCP sockets, the fuzzer on in-memory streams. Each turn
// reads a request head (or the status to refuse it with), drops the body,
// has the head routed (routes.hpp) and writes the answer, then decides
// whether to go on; it says how the connection should end. Closing it and
// handing it to a relay are the caller's (server.cpp).
//
// Its coroutines borrow the stream, the read buffer and the deadline rather
// than own them: the caller owns all three and awaits the conversation to its
// end, and needs them afterwards (the stream and the bytes read past a
// handshake go to the relay; the watchdog beside it reads the deadline).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/limits.hpp"
#include "http/response.hpp"
#include "http/read_buffer.hpp"
#include "web/routes.hpp"
#include "net/use_tuple.hpp"

namespace pelmora {

struct ConnectionEnd {
    enum Kind {
        drop,           // just close: the peer left, or gets no answer
        close_after,    // an answer was written; close without resetting it
        upgrade,        // a 101 was written: the relay takes over
    } kind = drop;
};

// When the conversation stops waiting for its peer, and what it waits for
// then. The conversation moves it, which costs a store and no timer; the
// server's watchdog ends the connection once it passes (a fuzzer's never
// does): a request head begun and not finished is answered 408, everything
// else is just closed.
struct ConversationDeadline {
    enum Waiting {
        head,  // for a request head: a new one, or the next on a keep-alive connection
        body,  // for more of a body that is being dropped
        send,  // for the client to take more of an answer
    } waiting = head;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
};

inline void wait_at_most(ConversationDeadline& deadline, ConversationDeadline::Waiting waiting,
                         std::chrono::seconds limit)
{
    deadline = {waiting, std::chrono::steady_clock::now() + limit};
}

// Bodies are never used, so the parser keeps none; a chunked one is
// dropped as it is parsed.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads no more than the part of the HTTP/2 preface still missing, so the
// bytes of an HTTP/1 request stay in `buffer` for its parser.
template <class Stream>
boost::asio::awaitable<bool> opens_with_http2_preface(Stream& stream, ReadBuffer& buffer)
{
    for (;;) {
        std::string_view seen = buffered(buffer);
        if (!HTTP2_PREFACE.starts_with(seen)) co_return false;
        if (seen.size() == HTTP2_PREFACE.size()) co_return true;
        auto [ec, n] = co_await stream.async_read_some(buffer.bytes.prepare(HTTP2_PREFACE.size() - seen.size()),
                                                       use_tuple);
        if (ec) co_return true;  // gone before saying anything we could answer
        buffer.bytes.commit(n);
    }
}

// The read buffer could not grow: the large heads of all connections
// together hold the whole budget.
boost::system::error_code large_head_memory_exhausted();

// What becomes of a request: served, dropped, or refused with the server's
// own answer. Every automatic refusal is decided by the two judges below,
// one for each point where a request can fail: its head, then its body.
struct RequestVerdict {
    enum Action {
        serve,   // route it and answer
        drop,    // no answer at all: the peer left, or spoke HTTP/2
        refuse,  // answer `status` with an empty body, then close
    } action = serve;
    unsigned status = 0;
};

// `read_error` is how reading the head ended (none: it is complete in
// `parser`), `unread` what is left in the read buffer. Refused are: a head
// the parser cannot take (400), an over-long target (414), too many header
// lines or too large a head (431), a body framing that cannot be told for
// sure (400: a Transfer-Encoding that does not end in chunked, RFC 9112 6.3;
// taken by Content-Length, or as no body, its real body would be read as the
// next request), and a missing, repeated or invalid Host (400, RFC 9112 3.2).
RequestVerdict judge_request_head(const boost::system::error_code& read_error, std::string_view unread,
                                  const RequestParser& parser);

// How dropping a body ended.
enum class BodyEnd {
    done,       // all of it read: the connection may carry on
    left,       // more of it is to come than we read: answer, then close
    gone,       // the peer left or the read failed: no answer
    malformed,  // a bad chunk: 400
    too_large,  // a chunk line or trailer beyond the head's limits: 431
};

// Once a served request's body has been dropped: a bad chunk is refused 400,
// a chunk line or trailer beyond the head's limits 431, a peer gone is
// dropped; a body done or left is answered.
RequestVerdict judge_body_end(BodyEnd end);

// All an answer needs of its request, taken while the head is at hand, so
// that its fields, large as they may be, can go before the body is read.
struct Answer {
    Response response;
    bool head_request = false;  // the body is left out
    int http_minor = 1;
    bool keep_alive = true;
    bool expects_continue = false;  // the client waits for a go-ahead we never give
};

// Routes the head. The connection is offered for an upgrade only with an
// HTTP/1.1 Upgrade header and no body: the bytes of a body would otherwise
// reach the relay as WebSocket frames.
Answer answer_request(const RouterState& state, const RequestParser& parser);

std::size_t format_answer_head(const Answer& answer, ResponseHead& out);

// A chunked body is parsed up to its last chunk only: Beast would merge the
// trailer's fields into the head's. Once the parser has stopped there, the
// read buffer starts at that chunk and holds the whole trailer (the parser
// checks that first); this measures it.
struct Trailer {
    std::size_t size = 0;   // through the blank line that ends the message
    std::size_t lines = 0;  // field lines in it
};
std::optional<Trailer> measure_trailer(std::string_view from_last_chunk);

// Writes all of `buffers`, moving the deadline on after each write the
// client takes, so that an answer never taken ends the connection.
template <class Stream, class Buffers>
boost::asio::awaitable<boost::system::error_code> write_in_time(Stream& stream, Buffers buffers,
                                                                std::chrono::seconds limit,
                                                                ConversationDeadline& deadline)
{
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    while (boost::asio::buffer_size(rest) != 0) {
        wait_at_most(deadline, ConversationDeadline::send, limit);
        auto [ec, n] = co_await stream.async_write_some(rest, use_tuple);
        if (ec) co_return ec;
        rest.consume(n);
    }
    co_return boost::system::error_code{};
}

// Writes the server's own answer (400, 408, 414, 431), which always closes.
template <class Stream>
boost::asio::awaitable<ConnectionEnd> refuse(Stream& stream, unsigned status, std::chrono::seconds send_limit,
                                             ConversationDeadline& deadline)
{
    ResponseHead head;
    std::size_t size = format_error_head(status, head);
    boost::system::error_code ec =
        co_await write_in_time(stream, boost::asio::const_buffer(head.data(), size), send_limit, deadline);
    co_return ConnectionEnd{ec ? ConnectionEnd::drop : ConnectionEnd::close_after};
}

// Reads until `parser` holds a complete head. The first head's deadline is
// the caller's (counted from the accept); after that, the wait for a head
// may last `keep_alive_idle`, and from its first byte the head must be in
// within `request_head`.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_head(Stream& stream, ReadBuffer& buffer,
                                                           RequestParser& parser, bool first,
                                                           HttpTimeLimits limits, ConversationDeadline& deadline)
{
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    parser.header_limit(MAX_REQUEST_HEAD);
    parser.body_limit(boost::none);  // a body is dropped, not kept; MAX_DISCARDED_BODY bounds the reading

    bool idle = false;
    if (!first) {
        idle = buffer.bytes.size() == 0;  // else the next request is already here
        wait_at_most(deadline, ConversationDeadline::head, idle ? limits.keep_alive_idle : limits.request_head);
    }
    for (;;) {
        if (buffer.bytes.size() != 0) {
            boost::system::error_code ec;
            std::size_t used = 0;
            try {
                used = parser.put(buffer.bytes.data(), ec);
            } catch (const std::length_error&) {
                // Beast's header storage throws on a field of 64 KiB or more.
                co_return http::make_error_code(http::error::header_limit);
            }
            buffer.bytes.consume(used);
            if (ec && ec != http::error::need_more) co_return ec;
            if (parser.is_header_done()) co_return boost::system::error_code{};
            if (!ec && used != 0) continue;
        }
        if (read_room(buffer) == 0) {
            Growth growth = grow_read_buffer(buffer);
            if (growth == Growth::at_maximum) co_return http::make_error_code(http::error::buffer_overflow);
            if (growth == Growth::out_of_budget) co_return large_head_memory_exhausted();
        }
        auto [read_ec, n] = co_await stream.async_read_some(buffer.bytes.prepare(read_room(buffer)),
                                                            use_tuple);
        if (read_ec == asio::error::eof) {
            if (!parser.got_some()) co_return http::make_error_code(http::error::end_of_stream);
            co_return http::make_error_code(http::error::partial_message);
        }
        if (read_ec) co_return read_ec;
        buffer.bytes.commit(n);
        if (idle) {
            idle = false;
            wait_at_most(deadline, ConversationDeadline::head, limits.request_head);
        }
    }
}

// A body of known length: what is buffered is dropped, and up to
// MAX_DISCARDED_BODY more is read and dropped; beyond that it is left.
template <class Stream>
boost::asio::awaitable<BodyEnd> drop_counted_body(Stream& stream, ReadBuffer& buffer, std::uint64_t length,
                                                  HttpTimeLimits limits, ConversationDeadline& deadline)
{
    namespace asio = boost::asio;
    std::uint64_t remaining = length;
    std::size_t here = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.bytes.size()));
    buffer.bytes.consume(here);
    remaining -= here;
    if (remaining > MAX_DISCARDED_BODY) co_return BodyEnd::left;
    while (remaining != 0) {
        wait_at_most(deadline, ConversationDeadline::body, limits.body_read);
        // Never more than the body: what follows it is the next request.
        std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, read_room(buffer)));
        auto [ec, n] = co_await stream.async_read_some(buffer.bytes.prepare(room), use_tuple);
        if (ec) co_return BodyEnd::gone;
        buffer.bytes.commit(n);
        buffer.bytes.consume(n);
        remaining -= n;
    }
    co_return BodyEnd::done;
}

// A chunked body: the chunks are dropped as the parser meets them, and it
// is stopped at the last chunk, before the trailer, which is measured
// against the head's limits and dropped. Up to MAX_DISCARDED_BODY is read
// beyond what was buffered; a body not ended by then is left.
template <class Stream>
boost::asio::awaitable<BodyEnd> drop_chunked_body(Stream& stream, ReadBuffer& buffer, RequestParser& parser,
                                                  HttpTimeLimits limits, ConversationDeadline& deadline)
{
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    bool at_last_chunk = false;
    auto on_chunk_header = [&at_last_chunk](std::uint64_t size, boost::beast::string_view, boost::system::error_code& ec) {
        if (size != 0) return;
        at_last_chunk = true;
        ec = http::make_error_code(http::error::end_of_chunk);  // stop before the trailer
    };
    auto on_chunk_body = [](std::uint64_t, boost::beast::string_view data, boost::system::error_code&) {
        return data.size();
    };
    // Held by reference: the parser meets no chunk after this returns.
    parser.on_chunk_header(on_chunk_header);
    parser.on_chunk_body(on_chunk_body);

    std::size_t read = 0;
    for (;;) {
        if (buffer.bytes.size() != 0) {
            boost::system::error_code ec;
            std::size_t used = parser.put(buffer.bytes.data(), ec);
            buffer.bytes.consume(used);
            if (at_last_chunk) {
                auto trailer = measure_trailer(buffered(buffer));
                if (!trailer) co_return BodyEnd::malformed;
                if (trailer->lines > MAX_HEADER_LINES) co_return BodyEnd::too_large;
                buffer.bytes.consume(trailer->size);
                co_return BodyEnd::done;
            }
            if (ec && ec != http::error::need_more) co_return BodyEnd::malformed;
            if (!ec && used != 0) continue;
        }
        if (read >= MAX_DISCARDED_BODY) co_return BodyEnd::left;
        if (read_room(buffer) == 0 && grow_read_buffer(buffer) != Growth::grown) co_return BodyEnd::too_large;
        wait_at_most(deadline, ConversationDeadline::body, limits.body_read);
        auto [ec, n] = co_await stream.async_read_some(buffer.bytes.prepare(read_room(buffer)),
                                                       use_tuple);
        if (ec) co_return BodyEnd::gone;
        buffer.bytes.commit(n);
        read += n;
    }
}

// Drops the body of the request whose head `parser` holds (its fields may
// be gone by now; the parser's own state is what counts).
template <class Stream>
boost::asio::awaitable<BodyEnd> drop_body(Stream& stream, ReadBuffer& buffer, RequestParser& parser,
                                          bool expects_continue, HttpTimeLimits limits,
                                          ConversationDeadline& deadline)
{
    if (parser.is_done()) co_return BodyEnd::done;
    // It would come only after a go-ahead.
    if (expects_continue) co_return BodyEnd::left;
    if (auto length = parser.content_length()) {
        BodyEnd end = co_await drop_counted_body(stream, buffer, *length, limits, deadline);
        co_return end;
    }
    BodyEnd end = co_await drop_chunked_body(stream, buffer, parser, limits, deadline);
    co_return end;
}

// Reads the next request head and judges it. The first head's deadline is
// the caller's; read_head moves it for the heads after that.
template <class Stream>
boost::asio::awaitable<RequestVerdict> read_request_head(Stream& stream, ReadBuffer& buffer, RequestParser& parser,
                                                         bool first, HttpTimeLimits limits,
                                                         ConversationDeadline& deadline)
{
    boost::system::error_code read_error = co_await read_head(stream, buffer, parser, first, limits, deadline);
    co_return judge_request_head(read_error, buffered(buffer), parser);
}

// Drops the body of a request whose answer is already made (`answer`
// borrowed from the caller, who awaits this): the connection ends after the
// answer when more of the body is to come than is read.
template <class Stream>
boost::asio::awaitable<RequestVerdict> discard_body(Stream& stream, ReadBuffer& buffer, RequestParser& parser,
                                                    Answer& answer, HttpTimeLimits limits,
                                                    ConversationDeadline& deadline)
{
    // Neither the head's fields nor a buffer it grew wait with the body, or
    // with a client that does not take its answer.
    parser.get().clear();
    shrink_read_buffer(buffer);
    BodyEnd end = co_await drop_body(stream, buffer, parser, answer.expects_continue, limits, deadline);
    if (end == BodyEnd::left) {
        // What has been read of the body is of no more use.
        answer.keep_alive = false;
        buffer.bytes.clear();
    }
    shrink_read_buffer(buffer);  // a trailer may have grown it
    co_return judge_body_end(end);
}

// Writes the server's own answer to a request it refuses, which closes.
template <class Stream>
boost::asio::awaitable<ConnectionEnd> refuse_request(Stream& stream, ReadBuffer& buffer, unsigned status,
                                                     std::chrono::seconds send_limit, ConversationDeadline& deadline)
{
    // What the request sent is of no more use: its share of the budget
    // goes back now, not after the refusal and the close.
    buffer.bytes.clear();
    shrink_read_buffer(buffer);
    ConnectionEnd end = co_await refuse(stream, status, send_limit, deadline);
    co_return end;
}

// Writes a handler's answer: its head, and its body unless it answers HEAD.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_answer(Stream& stream, const Answer& answer,
                                                              std::chrono::seconds send_limit,
                                                              ConversationDeadline& deadline)
{
    namespace asio = boost::asio;
    ResponseHead head;
    std::size_t size = format_answer_head(answer, head);
    std::string_view content = answer.head_request ? std::string_view() : answer.response.body;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), size),
                                              asio::buffer(content.data(), content.size())};
    boost::system::error_code ec = co_await write_in_time(stream, buffers, send_limit, deadline);
    co_return ec;
}

// Serves requests in order, each turn the way Beast's do_session does:
// read a head, drop the body, answer, and decide whether to go on.
// `deadline` starts out at the limit for the first request head.
template <class Stream>
boost::asio::awaitable<ConnectionEnd> serve_http1(Stream& stream, ReadBuffer& buffer,
                                                  std::shared_ptr<const RouterState> state, HttpTimeLimits limits,
                                                  ConversationDeadline& deadline)
{
    if (co_await opens_with_http2_preface(stream, buffer)) co_return ConnectionEnd{};

    // GCC 12 miscompiles a co_await inside a larger expression (?:, an
    // initialiser list); every co_await here is a statement of its own.
    for (bool first = true;; first = false) {
        RequestParser parser;
        RequestVerdict verdict = co_await read_request_head(stream, buffer, parser, first, limits, deadline);
        Answer answer;
        if (verdict.action == RequestVerdict::serve) {
            answer = answer_request(*state, parser);
            verdict = co_await discard_body(stream, buffer, parser, answer, limits, deadline);
        }
        if (verdict.action == RequestVerdict::drop) co_return ConnectionEnd{};
        if (verdict.action == RequestVerdict::refuse) {
            ConnectionEnd end = co_await refuse_request(stream, buffer, verdict.status, limits.response_send, deadline);
            co_return end;
        }

        boost::system::error_code write_error = co_await write_answer(stream, answer, limits.response_send, deadline);
        if (write_error) co_return ConnectionEnd{};

        if (answer.response.status == 101) co_return ConnectionEnd{ConnectionEnd::upgrade};
        if (!answer.keep_alive) co_return ConnectionEnd{ConnectionEnd::close_after};
    }
}

}  // namespace pelmora
