// One connection's task, from the accept to its end (connection_task.hpp).
#include "connection/connection_task.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "http/client_hello.hpp"
#include "http/conversation.hpp"
#include "http/read_buffer.hpp"
#include "net/lingering_close.hpp"
#include "process/task_failure.hpp"
#include "net/tls_stream.hpp"
#include "net/use_tuple.hpp"
#include "relay/relay.hpp"

namespace pelmora {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The watchdog: ends once the conversation's deadline has passed. The
// conversation only ever moves the deadline to `now + a limit`, never nearer
// than `shortest` of them, or to the end of a phase that lasts at least
// that long, so a timer never set further ahead than that always wakes in
// time, and moving the deadline needs no timer operation.
// Awaited in place beside the conversation, which shares the deadline.
asio::awaitable<void> watchdog(const ConversationDeadline& deadline, std::chrono::seconds shortest)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (deadline.at <= now) co_return;
        timer.expires_at(std::min(deadline.at, now + shortest));
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;  // cancelled: the conversation ended first
    }
}

std::chrono::seconds shortest_limit(const HttpTimeLimits& limits)
{
    return std::min({limits.request_head, limits.keep_alive_idle, limits.body_read, limits.response_send});
}

// From this machine: a loopback address, also as an IPv4-mapped one.
bool is_loopback_peer(const tcp::socket& socket)
{
    boost::system::error_code ec;
    asio::ip::address peer = socket.remote_endpoint(ec).address();
    if (ec) return false;
    if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).is_loopback();
    }
    return peer.is_loopback();
}

// Runs the conversation on either stream under its watchdog and ends it:
// closed, answered 408, or handed to a relay, which then holds `open`. The
// stream, the buffer, the deadline and `open` are serve_connection's: it
// awaits this to its end.
template <class Stream>
asio::awaitable<void> converse_and_end(Stream& stream, ReadBuffer& buffer, ConversationDeadline& deadline,
                                       OpenConnection& open, std::shared_ptr<const RequestHandler> handler,
                                       ConnectionFacts connection, SharedRelayTarget relay_target,
                                       HttpTimeLimits limits)
{
    const std::chrono::seconds shortest = shortest_limit(limits);
    auto outcome =
        co_await (converse(stream, buffer, handler, connection, limits, deadline) || watchdog(deadline, shortest));
    ConnectionEnd end;
    if (outcome.index() == 1) {
        // Out of time. Only a head begun and not finished gets an answer, and
        // it too must be taken in time.
        if (deadline.waiting != ConversationDeadline::head || buffer.bytes.size() == 0) co_return;
        auto refused = co_await (write_refusal(stream, buffer, 408, limits.response_send, deadline) ||
                                 watchdog(deadline, shortest));
        if (refused.index() == 1) co_return;
        end = std::get<0>(refused);
    } else {
        end = std::get<0>(outcome);
    }
    if (end.kind == ConnectionEnd::close_after) {
        release_read_buffer(buffer);
        co_await close_lingering(std::move(stream));
    }
    if (end.kind == ConnectionEnd::upgrade) {
        // The connection now belongs to the relay, with every byte read past
        // the handshake request in front of the stream. A task of its own on
        // this same thread: this one's frame, read buffer and timer go now,
        // while a relay may live for hours.
        auto executor = stream.get_executor();
        asio::co_spawn(executor,
                       relay_taken_over(std::move(stream), std::string(buffered(buffer)), std::move(relay_target)),
                       [open = std::move(open)](std::exception_ptr failure) { ReportTaskFailure{}(failure); });
    }
}

// Reads what the client sends first into `buffer`; false when it leaves
// before sending anything. Borrows both, as converse does.
asio::awaitable<bool> read_first_bytes(tcp::socket& socket, ReadBuffer& buffer)
{
    auto [ec, n] = co_await socket.async_read_some(buffer.bytes.prepare(read_room(buffer)), use_tuple);
    if (ec) co_return false;
    buffer.bytes.commit(n);
    co_return true;
}

// A TLS record's first byte: its content type, 22 for a handshake. No
// HTTP request begins with it.
constexpr char TLS_HANDSHAKE_RECORD = 0x16;

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, OpenConnection open,
                                       std::shared_ptr<const RequestHandler> handler, SharedRelayTarget relay_target,
                                       SharedTlsContext tls, HttpTimeLimits limits)
{
    const std::chrono::seconds shortest = shortest_limit(limits);
    ReadBuffer buffer;
    ConversationDeadline deadline;
    wait_at_most(deadline, ConversationDeadline::head, limits.request_head);
    ConnectionFacts connection{.tls = false, .peer_loopback = is_loopback_peer(socket)};
    if (!tls) {
        co_await converse_and_end(socket, buffer, deadline, open, std::move(handler), connection,
                                  std::move(relay_target), limits);
        co_return;
    }
    // Nothing sent in time is nothing to answer: just closed.
    auto first = co_await (read_first_bytes(socket, buffer) || watchdog(deadline, shortest));
    if (first.index() == 1 || !std::get<0>(first)) co_return;
    if (buffered(buffer).front() != TLS_HANDSHAKE_RECORD) {
        co_await converse_and_end(socket, buffer, deadline, open, std::move(handler), connection,
                                  std::move(relay_target), limits);
        co_return;
    }
    // The hello whole, and its size checked, before OpenSSL holds any of
    // it; a hello refused, one too slow, or no share of the TLS budget left:
    // closed with no word, as a handshake that fails or does not end in time.
    auto hello = co_await (read_client_hello(socket, buffer) || watchdog(deadline, shortest));
    if (hello.index() == 1 || !std::get<0>(hello) || !take_tls_share(buffer)) co_return;
    const std::shared_ptr<asio::ssl::context> context = tls->current.load();
    TlsStream stream(std::move(socket), *context);
    auto shaken = co_await (stream.async_handshake(TlsStream::server, buffer.bytes.data(), use_tuple) ||
                            watchdog(deadline, shortest));
    if (shaken.index() == 1) co_return;
    if (std::get<0>(std::get<0>(shaken))) co_return;
    // All of it was the client's hello: nothing else can come before our
    // answer to it. The share is kept until the first head is in.
    buffer.bytes.clear();
    give_back_growth(buffer);
    connection.tls = true;
    co_await converse_and_end(stream, buffer, deadline, open, std::move(handler), connection, std::move(relay_target),
                              limits);
}

}  // namespace pelmora
