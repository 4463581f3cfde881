#include "http_service.hpp"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http_connection.hpp"
#include "socket_options.hpp"
#include "static_files.hpp"
#include "task_failure.hpp"
#include "websocket_endpoint.hpp"

namespace pelmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Closes after a final answer without resetting the connection: a reset
// would let the peer's stack discard the answer together with whatever the
// peer was still sending.
asio::awaitable<void> close_gracefully(tcp::socket& socket)
{
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(1));
    auto drain = [&]() -> asio::awaitable<void> {
        std::array<char, 4096> sink;
        for (std::size_t total = 0; total < 1024 * 1024;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
            if (ec) co_return;
            total += n;
        }
    };
    co_await (drain() || deadline.async_wait(use_tuple));
    socket.close(ignored);
}

// Ends when the conversation's deadline passes; each new deadline the
// conversation sets cancels the wait, and it waits again.
asio::awaitable<void> expire(HeadDeadline& deadline)
{
    for (;;) {
        auto [ec] = co_await deadline.timer.async_wait(use_tuple);
        if (!ec) co_return;
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

}  // namespace

Router build_router(const AppConfig& config)
{
    return Router{std::make_shared<const RelayTarget>(parse_relay_target(config.vnc_server_addr)),
                  make_origin_policy(config.allowed_hosts)};
}

Response dispatch(const Router& router, const http::request_header<>& request, bool upgrade_offered)
{
    std::string_view target(request.target().data(), request.target().size());
    if (request_path(target) == "/websockify") {
        if (request.method() == http::verb::get || request.method() == http::verb::head) {
            return handle_websockify(request, upgrade_offered, router.origin_policy);
        }
        return Response{.status = 405, .allow = "GET,HEAD"};
    }
    return serve_static_file(target);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router)
{
    beast::flat_buffer buffer(MAX_REQUEST_HEAD);
    buffer.reserve(INITIAL_READ_BUFFER);
    HeadDeadline deadline{asio::steady_timer(socket.get_executor(), REQUEST_HEAD_TIME_LIMIT)};
    auto outcome = co_await (serve_http1(socket, buffer, *router, deadline) || expire(deadline));
    if (outcome.index() == 1) {
        // Out of time. Bytes in the buffer are a head begun and not finished.
        if (buffer.size() != 0) {
            ResponseHead head;
            std::size_t size = format_error_head(408, head);
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head.data(), size), use_tuple);
            if (!ec) co_await close_gracefully(socket);
        }
        co_return;
    }
    ConnectionEnd end = std::get<0>(outcome);
    if (end.kind == ConnectionEnd::close_after) co_await close_gracefully(socket);
    if (end.kind == ConnectionEnd::upgrade) {
        // The connection now belongs to the relay, with every byte read past
        // the handshake request in front of the stream. A task of its own on
        // this same thread: this one's frame, read buffer and timer go now,
        // while a relay may live for hours.
        auto executor = socket.get_executor();
        asio::co_spawn(executor,
                       relay_taken_over(std::move(socket), std::string(buffered(buffer)), router->relay_target),
                       ReportTaskFailure{});
    }
}

asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_connection(tcp::acceptor& listener,
                                                                                       asio::any_io_executor executor)
{
    auto [ec, socket] = co_await listener.async_accept(std::move(executor), use_tuple);
    if (!ec) set_accepted_socket_options(socket);
    co_return std::tuple(ec, std::move(socket));
}

asio::awaitable<void> serve_http(tcp::acceptor& listener, std::shared_ptr<const Router> router, WorkerPool& workers)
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
                asio::co_spawn(executor, serve_connection(std::move(socket), router), ReportTaskFailure{});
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
