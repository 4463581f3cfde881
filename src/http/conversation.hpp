// The HTTP/1 conversation on one connection: each turn reads a request
// head (or the status to refuse it with), drops the body, has the head
// answered by the handler and writes the answer, then decides whether to go
// on; it says how the connection should end. Closing it and handing it to a
// relay are the caller's (connection/connection_task.cpp).
//
// Declared here for the program's two streams, the TCP socket and TLS over
// it; the templates behind them are in conversation_impl.hpp, built once in
// conversation.cpp, and the fuzzer includes them to run the conversation on
// an in-memory stream.
//
// They borrow the stream, the read buffer and the deadline rather than own
// them: the caller owns all three and awaits the conversation to its end,
// and needs them afterwards (the stream and the bytes read past a handshake
// go to the relay; the watchdog beside it reads the deadline).
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/handler.hpp"
#include "http/limits.hpp"
#include "net/tls_stream.hpp"

namespace pelmora {

struct ReadBuffer;

struct ConnectionEnd {
    enum Kind {
        drop,         // just close: the peer left, or gets no answer
        close_after,  // an answer was written; close without resetting it
        upgrade,      // a 101 was written: the relay takes over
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

// As wait_at_most, but never past `phase_end`: for a phase with a limit in
// all as well as between bytes. The phase must last at least the shortest
// limit, so that the watchdog (which wakes at least that often) sees it.
inline void wait_at_most(ConversationDeadline& deadline, ConversationDeadline::Waiting waiting,
                         std::chrono::seconds limit, std::chrono::steady_clock::time_point phase_end)
{
    deadline = {waiting, std::min(std::chrono::steady_clock::now() + limit, phase_end)};
}

// Serves requests in order, each turn the way Beast's do_session does: read
// a head, drop the body, answer, and decide whether to go on. `deadline`
// starts out at the limit for the first request head. `connection` goes to
// the handler with each request.
boost::asio::awaitable<ConnectionEnd> converse(boost::asio::ip::tcp::socket& stream, ReadBuffer& buffer,
                                               std::shared_ptr<const RequestHandler> handler,
                                               ConnectionFacts connection, HttpTimeLimits limits,
                                               ConversationDeadline& deadline);
boost::asio::awaitable<ConnectionEnd> converse(TlsStream& stream, ReadBuffer& buffer,
                                               std::shared_ptr<const RequestHandler> handler,
                                               ConnectionFacts connection, HttpTimeLimits limits,
                                               ConversationDeadline& deadline);

// Writes the server's own answer (400, 408, 414, 431), which always closes.
// What the request sent is of no more use: its share of the large-head
// budget goes back first, not after the answer and the close.
boost::asio::awaitable<ConnectionEnd> write_refusal(boost::asio::ip::tcp::socket& stream, ReadBuffer& buffer,
                                                    unsigned status, std::chrono::seconds send_limit,
                                                    ConversationDeadline& deadline);
boost::asio::awaitable<ConnectionEnd> write_refusal(TlsStream& stream, ReadBuffer& buffer, unsigned status,
                                                    std::chrono::seconds send_limit, ConversationDeadline& deadline);

}  // namespace pelmora
