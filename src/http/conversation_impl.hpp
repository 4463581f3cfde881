// The conversation's templates, for any Asio stream (conversation.hpp
// declares them for the program's two), and the parts of a turn they share
// with conversation.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>

#include "http/conversation.hpp"
#include "http/read_buffer.hpp"
#include "http/request_verdict.hpp"
#include "net/use_tuple.hpp"

namespace pelmora {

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
        auto [ec, n] =
            co_await stream.async_read_some(buffer.bytes.prepare(HTTP2_PREFACE.size() - seen.size()), use_tuple);
        if (ec) co_return true;  // gone before saying anything we could answer
        buffer.bytes.commit(n);
    }
}

// All an answer needs of its request, taken while the head is at hand, so
// that its fields, large as they may be, can go before the body is read.
struct PreparedAnswer {
    Answer answer;
    bool head_request = false;  // the body is left out
    int http_minor = 1;
    bool keep_alive = true;
    bool expects_continue = false;  // the client waits for a go-ahead we never give
};

// Has the handler answer the head. The connection is offered for an upgrade
// only with an HTTP/1.1 Upgrade header and no body: the bytes of a body
// would otherwise reach the relay as WebSocket frames.
PreparedAnswer prepare_answer(const RequestHandler& handler, const RequestParser& parser,
                              const ConnectionFacts& connection);

// The head of a prepared answer: a response's with the framing the request
// asks for, or the 101.
std::size_t format_answer_head(const PreparedAnswer& prepared, ResponseHead& out);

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

// write_refusal (conversation.hpp) on any stream.
template <class Stream>
boost::asio::awaitable<ConnectionEnd> write_refusal(Stream& stream, ReadBuffer& buffer, unsigned status,
                                                    std::chrono::seconds send_limit, ConversationDeadline& deadline)
{
    buffer.bytes.clear();
    shrink_read_buffer(buffer);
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
boost::asio::awaitable<boost::system::error_code> read_head(Stream& stream, ReadBuffer& buffer, RequestParser& parser,
                                                            bool first, HttpTimeLimits limits,
                                                            ConversationDeadline& deadline)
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
    // What the parser took of this head already. Given part of a head that
    // holds whole lines, it takes those and counts its own limit afresh from
    // there, so the limit is kept here, for the head as a whole: how the
    // bytes happened to arrive (a first byte read alone, a request line
    // shorter than the first read) must not move it.
    std::size_t taken = 0;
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
            // The parser leaves no trace of a fold in the fields it gives:
            // looked for in every part of the head it takes.
            if ((!ec || ec == http::error::need_more) && used != 0 &&
                has_folded_line(buffered(buffer).substr(0, used))) {
                co_return folded_header_line();
            }
            buffer.bytes.consume(used);
            if (ec == http::error::need_more) taken += used;
            if (ec && ec != http::error::need_more) co_return ec;
            if (parser.is_header_done()) co_return boost::system::error_code{};
            if (!ec && used != 0) continue;
        }
        // At the limit with the head not all in: a target too long while
        // still in the request line, which the parser never takes in part.
        const std::size_t head_room = MAX_REQUEST_HEAD - std::min(MAX_REQUEST_HEAD, taken + buffer.bytes.size());
        if (head_room == 0) {
            co_return taken == 0 ? http::make_error_code(http::error::buffer_overflow) : head_fields_too_large();
        }
        if (read_room(buffer) == 0) {
            Growth growth = grow_read_buffer(buffer);
            if (growth == Growth::at_maximum) co_return http::make_error_code(http::error::buffer_overflow);
            if (growth == Growth::out_of_budget) co_return large_head_memory_exhausted();
        }
        auto [read_ec, n] =
            co_await stream.async_read_some(buffer.bytes.prepare(std::min(read_room(buffer), head_room)), use_tuple);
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
// MAX_DISCARDED_BODY more is read and dropped, by `phase_end`; beyond that
// it is left.
template <class Stream>
boost::asio::awaitable<BodyEnd> drop_counted_body(Stream& stream, ReadBuffer& buffer, std::uint64_t length,
                                                  HttpTimeLimits limits, ConversationDeadline& deadline,
                                                  std::chrono::steady_clock::time_point phase_end)
{
    namespace asio = boost::asio;
    std::uint64_t remaining = length;
    std::size_t here = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.bytes.size()));
    buffer.bytes.consume(here);
    remaining -= here;
    if (remaining > MAX_DISCARDED_BODY) co_return BodyEnd::left;
    while (remaining != 0) {
        wait_at_most(deadline, ConversationDeadline::body, limits.body_read, phase_end);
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
// beyond what was buffered; a body not ended by then is left. All of it,
// trailer included, must have come by `phase_end`.
template <class Stream>
boost::asio::awaitable<BodyEnd> drop_chunked_body(Stream& stream, ReadBuffer& buffer, RequestParser& parser,
                                                  HttpTimeLimits limits, ConversationDeadline& deadline,
                                                  std::chrono::steady_clock::time_point phase_end)
{
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    bool at_last_chunk = false;
    auto on_chunk_header = [&at_last_chunk](std::uint64_t size, boost::beast::string_view,
                                            boost::system::error_code& ec) {
        if (size > MAX_CHUNK_SIZE) ec = http::make_error_code(http::error::bad_chunk);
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
        wait_at_most(deadline, ConversationDeadline::body, limits.body_read, phase_end);
        auto [ec, n] = co_await stream.async_read_some(buffer.bytes.prepare(read_room(buffer)), use_tuple);
        if (ec) co_return BodyEnd::gone;
        buffer.bytes.commit(n);
        read += n;
    }
}

// Drops the body of a request whose answer is already prepared (`prepared`
// borrowed from the caller, who awaits this) and judges how that ended. The
// connection ends after the answer when more of the body is to come than is
// read, or when the client waits for a go-ahead before it sends the body.
template <class Stream>
boost::asio::awaitable<RequestVerdict> drop_body(Stream& stream, ReadBuffer& buffer, RequestParser& parser,
                                                 PreparedAnswer& prepared, HttpTimeLimits limits,
                                                 ConversationDeadline& deadline)
{
    // Neither the head's fields nor a buffer it grew wait with the body, or
    // with a client that does not take its answer. The parser's own state
    // is what counts from here.
    parser.get().clear();
    shrink_read_buffer(buffer);
    // A body gets the time a head gets, in all: a trailer is another head,
    // and may hold a buffer as large, so it must not hold it longer, nor may
    // a byte every little while keep the budget spent for good.
    const auto phase_end = std::chrono::steady_clock::now() + limits.request_head;
    BodyEnd end = BodyEnd::done;
    if (parser.is_done()) {
        end = BodyEnd::done;
    } else if (prepared.expects_continue) {
        end = BodyEnd::left;  // it would come only after a go-ahead
    } else if (auto length = parser.content_length()) {
        end = co_await drop_counted_body(stream, buffer, *length, limits, deadline, phase_end);
    } else {
        end = co_await drop_chunked_body(stream, buffer, parser, limits, deadline, phase_end);
    }
    if (end == BodyEnd::left) {
        // What has been read of the body is of no more use.
        prepared.keep_alive = false;
        buffer.bytes.clear();
    }
    shrink_read_buffer(buffer);  // a trailer may have grown it
    co_return judge_body_end(end);
}

// Writes a handler's answer: its head, and a response's body unless it
// answers HEAD.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_answer(Stream& stream, const PreparedAnswer& prepared,
                                                               std::chrono::seconds send_limit,
                                                               ConversationDeadline& deadline)
{
    namespace asio = boost::asio;
    ResponseHead head;
    std::size_t size = format_answer_head(prepared, head);
    std::string_view content;
    if (const auto* response = std::get_if<Response>(&prepared.answer); response && !prepared.head_request) {
        content = response->body;
    }
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), size),
                                              asio::buffer(content.data(), content.size())};
    boost::system::error_code ec = co_await write_in_time(stream, buffers, send_limit, deadline);
    co_return ec;
}

// converse (conversation.hpp) on any stream.
template <class Stream>
boost::asio::awaitable<ConnectionEnd> converse(Stream& stream, ReadBuffer& buffer,
                                               std::shared_ptr<const RequestHandler> handler,
                                               ConnectionFacts connection, HttpTimeLimits limits,
                                               ConversationDeadline& deadline)
{
    if (co_await opens_with_http2_preface(stream, buffer)) co_return ConnectionEnd{};

    // GCC 12 miscompiles a co_await inside a larger expression (?:, an
    // initialiser list); every co_await here is a statement of its own.
    for (bool first = true;; first = false) {
        RequestParser parser;
        boost::system::error_code read_error = co_await read_head(stream, buffer, parser, first, limits, deadline);
        RequestVerdict verdict = judge_request_head(read_error, buffered(buffer), parser);
        PreparedAnswer prepared;
        if (verdict.action == RequestVerdict::serve) {
            prepared = prepare_answer(*handler, parser, connection);
            verdict = co_await drop_body(stream, buffer, parser, prepared, limits, deadline);
        }
        if (verdict.action == RequestVerdict::drop) co_return ConnectionEnd{};
        if (verdict.action == RequestVerdict::refuse) {
            ConnectionEnd end = co_await write_refusal(stream, buffer, verdict.status, limits.response_send, deadline);
            co_return end;
        }

        boost::system::error_code write_error = co_await write_answer(stream, prepared, limits.response_send, deadline);
        if (write_error) co_return ConnectionEnd{};

        if (std::holds_alternative<Upgrade>(prepared.answer)) co_return ConnectionEnd{ConnectionEnd::upgrade};
        if (!prepared.keep_alive) co_return ConnectionEnd{ConnectionEnd::close_after};
    }
}

}  // namespace pelmora
