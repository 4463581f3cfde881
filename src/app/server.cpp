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
#include <boost/asio/ip/v6_only.hpp>

#include "app/service_failure.hpp"
#include "http/conversation.hpp"
#include "net/lingering_close.hpp"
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
// than `shortest` of them, so a timer never set further ahead than that
// always wakes in time, and moving the deadline needs no timer operation.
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

// Serves one accepted connection until it closes or is handed to a relay.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const RequestHandler> handler,
                                       SharedRelayTarget relay_target, HttpTimeLimits limits)
{
    const std::chrono::seconds shortest =
        std::min({limits.request_head, limits.keep_alive_idle, limits.body_read, limits.response_send});
    ReadBuffer buffer;
    ConversationDeadline deadline;
    wait_at_most(deadline, ConversationDeadline::head, limits.request_head);
    auto outcome = co_await (converse(socket, buffer, handler, limits, deadline) || watch(deadline, shortest));
    ConnectionEnd end;
    if (outcome.index() == 1) {
        // Out of time. Only a head begun and not finished gets an answer, and
        // it too must be taken in time.
        if (deadline.waiting != ConversationDeadline::head || buffer.bytes.size() == 0) co_return;
        auto refused =
            co_await (refuse(socket, buffer, 408, limits.response_send, deadline) || watch(deadline, shortest));
        if (refused.index() == 1) co_return;
        end = std::get<0>(refused);
    } else {
        end = std::get<0>(outcome);
    }
    if (end.kind == ConnectionEnd::close_after) co_await close_lingering(std::move(socket));
    if (end.kind == ConnectionEnd::upgrade) {
        // The connection now belongs to the relay, with every byte read past
        // the handshake request in front of the stream. A task of its own on
        // this same thread: this one's frame, read buffer and timer go now,
        // while a relay may live for hours.
        auto executor = socket.get_executor();
        asio::co_spawn(executor,
                       relay_taken_over(std::move(socket), std::string(buffered(buffer)), std::move(relay_target)),
                       ReportTaskFailure{});
    }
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

}  // namespace

Listener open_listener(asio::io_context& context, unsigned short port)
{
    auto [ec, ipv4] = open_listening_socket(context, asio::ip::address_v4::any(), port);
    if (ec) fatal_service_failure("Failed to listen on 0.0.0.0:" + std::to_string(port), ec);
    const unsigned short given = ipv4.local_endpoint(ec).port();
    if (ec) fatal_service_failure("Failed to listen on 0.0.0.0:" + std::to_string(port), ec);
    auto [ec6, ipv6_loopback] = open_listening_socket(context, asio::ip::address_v6::loopback(), given);
    namespace errc = boost::system::errc;
    if (ec6 == errc::address_family_not_supported || ec6 == errc::address_not_available) {
        // A system without IPv6 (or without ::1): nobody can listen there either.
        ipv6_loopback = tcp::acceptor(context);
    } else if (ec6) {
        fatal_service_failure("Failed to listen on [::1]:" + std::to_string(given), ec6);
    }
    return Listener{std::move(ipv4), std::move(ipv6_loopback)};
}

asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_connection(tcp::acceptor& listener,
                                                                                       asio::any_io_executor executor)
{
    auto [ec, socket] = co_await listener.async_accept(std::move(executor), use_tuple);
    if (!ec) set_connection_options(socket);
    co_return std::tuple(ec, std::move(socket));
}

asio::awaitable<void> serve_http(tcp::acceptor& listener, std::shared_ptr<const RequestHandler> handler,
                                 SharedRelayTarget relay_target, WorkerPool& workers, HttpTimeLimits limits)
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
                asio::co_spawn(executor, serve_connection(std::move(socket), handler, relay_target, limits),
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
