#include "server.hpp"

#include <chrono>
#include <new>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http_connection.hpp"
#include "http_limits.hpp"
#include "lingering_close.hpp"
#include "relay.hpp"
#include "socket_options.hpp"
#include "task_failure.hpp"

namespace pelmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The watchdog: ends when the conversation's deadline passes. Each new
// deadline the conversation sets cancels the wait, and it waits again.
// Awaited in place beside the conversation, which shares the deadline.
asio::awaitable<void> expire(HeadDeadline& deadline)
{
    for (;;) {
        auto [ec] = co_await deadline.timer.async_wait(use_tuple);
        if (!ec) co_return;
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

// Serves one accepted connection until it closes or is handed to a relay.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const RouterState> state)
{
    beast::flat_buffer buffer(MAX_REQUEST_HEAD);
    buffer.reserve(INITIAL_READ_BUFFER);
    HeadDeadline deadline{asio::steady_timer(socket.get_executor(), REQUEST_HEAD_TIME_LIMIT)};
    auto outcome = co_await (serve_http1(socket, buffer, state, deadline) || expire(deadline));
    ConnectionEnd end;
    if (outcome.index() == 1) {
        // Out of time. Bytes in the buffer are a head begun and not finished.
        if (buffer.size() == 0) co_return;
        end = co_await refuse(socket, 408);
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
                       relay_taken_over(std::move(socket), std::string(buffered(buffer)), state->relay_target),
                       ReportTaskFailure{});
    }
}

}  // namespace

asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_connection(tcp::acceptor& listener,
                                                                                       asio::any_io_executor executor)
{
    auto [ec, socket] = co_await listener.async_accept(std::move(executor), use_tuple);
    if (!ec) set_connection_options(socket);
    co_return std::tuple(ec, std::move(socket));
}

asio::awaitable<void> serve_http(tcp::acceptor& listener, std::shared_ptr<const RouterState> state,
                                 WorkerPool& workers)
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
                asio::co_spawn(executor, serve_connection(std::move(socket), state), ReportTaskFailure{});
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
