// The listener, the accept loop and the task of each connection (server.hpp).
#include "app/server.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "app/service_failure.hpp"
#include "http/client_hello.hpp"
#include "http/conversation.hpp"
#include "net/lingering_close.hpp"
#include "net/quiet_memory.hpp"
#include "net/socket_options.hpp"
#include "net/task_failure.hpp"
#include "net/use_tuple.hpp"
#include "platform/platform.hpp"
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
asio::awaitable<void> watch(const ConversationDeadline& deadline, std::chrono::seconds shortest)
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
        co_await (converse(stream, buffer, handler, connection, limits, deadline) || watch(deadline, shortest));
    ConnectionEnd end;
    if (outcome.index() == 1) {
        // Out of time. Only a head begun and not finished gets an answer, and
        // it too must be taken in time.
        if (deadline.waiting != ConversationDeadline::head || buffer.bytes.size() == 0) co_return;
        auto refused =
            co_await (refuse(stream, buffer, 408, limits.response_send, deadline) || watch(deadline, shortest));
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

// Serves one accepted connection until it closes or is handed to a relay.
// With TLS on, the first byte decides which of the two schemes the
// connection speaks; the head limit counts from the accept across that
// byte, the TLS handshake and the first request head.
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
        co_await converse_and_end(socket, buffer, deadline, open, std::move(handler), connection, std::move(relay_target),
                                  limits);
        co_return;
    }
    // Nothing sent in time is nothing to answer: just closed.
    auto first = co_await (read_first_bytes(socket, buffer) || watch(deadline, shortest));
    if (first.index() == 1 || !std::get<0>(first)) co_return;
    if (buffered(buffer).front() != TLS_HANDSHAKE_RECORD) {
        co_await converse_and_end(socket, buffer, deadline, open, std::move(handler), connection, std::move(relay_target),
                                  limits);
        co_return;
    }
    // The hello whole, and its size checked, before OpenSSL holds any of
    // it; a hello refused, one too slow, or no share of the TLS budget left:
    // closed with no word, as a handshake that fails or does not end in time.
    auto hello = co_await (read_client_hello(socket, buffer) || watch(deadline, shortest));
    if (hello.index() == 1 || !std::get<0>(hello) || !take_tls_share(buffer)) co_return;
    TlsStream stream(std::move(socket), *tls);
    auto shaken = co_await (stream.async_handshake(TlsStream::server, buffer.bytes.data(), use_tuple) ||
                            watch(deadline, shortest));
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

std::tuple<boost::system::error_code, tcp::acceptor> open_listening_socket(asio::io_context& context,
                                                                           const asio::ip::address& address,
                                                                           unsigned short port)
{
    const tcp::endpoint endpoint(address, port);
    tcp::acceptor listener(context);
    boost::system::error_code ec;
    listener.open(endpoint.protocol(), ec);
    if (!ec && address.is_v6()) listener.set_option(asio::ip::v6_only(true), ec);
    if (!ec && platform::listener_may_reuse_address()) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(128, ec);
    return {ec, std::move(listener)};
}

struct ListenAddresses {
    asio::ip::address first;
    std::optional<asio::ip::address> second;
    bool second_may_be_missing = false;  // the [::1] beside
};

ListenAddresses listen_addresses(const std::optional<asio::ip::address>& listen_address)
{
    const asio::ip::address any_v4 = asio::ip::address_v4::any();
    const asio::ip::address loopback_v6 = asio::ip::address_v6::loopback();
    if (!listen_address || *listen_address == any_v4) return {any_v4, loopback_v6, true};
    if (*listen_address == asio::ip::address(asio::ip::address_v6::any())) return {any_v4, *listen_address, false};
    if (*listen_address == loopback_v6) return {loopback_v6, std::nullopt, false};
    return {*listen_address, loopback_v6, true};
}

std::string endpoint_text(const asio::ip::address& address, unsigned short port)
{
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(port);
}

[[noreturn]] void listen_failed(const asio::ip::address& address, unsigned short port, boost::system::error_code ec,
                                bool chosen)
{
    std::string message = "Failed to listen on " + endpoint_text(address, port);
    if (chosen && ec == boost::system::errc::address_not_available) {
        fatal_service_failure(message, "this machine has no address " + address.to_string() +
                                           " (`listen_address` in config.toml): " + platform::describe_os_error(ec));
    }
    fatal_service_failure(message, ec);
}

}  // namespace

Listener open_listener(asio::io_context& context, const std::optional<asio::ip::address>& listen_address,
                       unsigned short port)
{
    const ListenAddresses addresses = listen_addresses(listen_address);
    const bool chosen = listen_address.has_value();
    auto [ec, first] = open_listening_socket(context, addresses.first, port);
    if (ec) listen_failed(addresses.first, port, ec, chosen);
    const unsigned short given = first.local_endpoint(ec).port();
    if (ec) listen_failed(addresses.first, port, ec, chosen);
    if (!addresses.second) return Listener{std::move(first), tcp::acceptor(context)};
    auto [ec2, second] = open_listening_socket(context, *addresses.second, given);
    namespace errc = boost::system::errc;
    if (addresses.second_may_be_missing &&
        (ec2 == errc::address_family_not_supported || ec2 == errc::address_not_available)) {
        // A system without IPv6 (or without ::1): nobody can listen there either.
        second = tcp::acceptor(context);
    } else if (ec2) {
        listen_failed(*addresses.second, given, ec2, chosen && !addresses.second_may_be_missing);
    }
    return Listener{std::move(first), std::move(second)};
}

unsigned short listening_port(const Listener& listener)
{
    boost::system::error_code ec;
    return listener.first.local_endpoint(ec).port();  // bound and listening already: it has one
}

asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_connection(tcp::acceptor& listener,
                                                                                       asio::any_io_executor executor)
{
    auto [ec, socket] = co_await listener.async_accept(std::move(executor), use_tuple);
    if (!ec) set_connection_options(socket);
    co_return std::tuple(ec, std::move(socket));
}

asio::awaitable<void> serve_http(tcp::acceptor& listener, std::shared_ptr<const RequestHandler> handler,
                                 SharedRelayTarget relay_target, SharedTlsContext tls, WorkerPool& workers,
                                 HttpTimeLimits limits)
{
    for (;;) {
        bool pause = false;
        try {
            auto [ec, socket] = co_await accept_connection(listener, next_worker(workers).get_executor());
            if (ec) {
                // Out of descriptors or memory: give the system a moment
                // instead of spinning. A peer that gave up is no reason to.
                pause = ec != asio::error::connection_refused && ec != asio::error::connection_reset &&
                        ec != asio::error::connection_aborted;
            } else {
                auto executor = socket.get_executor();
                asio::co_spawn(executor,
                               serve_connection(std::move(socket), OpenConnection(), handler, relay_target, tls, limits),
                               ReportTaskFailure{});
            }
        } catch (const std::bad_alloc&) {
            // No memory for the connection's task: it is dropped with it.
            pause = true;
        }
        if (pause) {
            asio::steady_timer timer(listener.get_executor(), std::chrono::seconds(1));
            co_await timer.async_wait(use_tuple);
        }
    }
}

}  // namespace pelmora
