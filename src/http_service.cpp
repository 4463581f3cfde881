#include "http_service.hpp"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "bench_switches.hpp"
#include "http_connection.hpp"
#include "static_files.hpp"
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

}  // namespace

Router build_router(AppConfig config)
{
    return Router{std::move(config)};
}

Response dispatch(const Router& router, const http::request_header<>& request, bool upgrade_offered)
{
    std::string_view target(request.target().data(), request.target().size());
    if (request_path(target) == "/websockify") {
        if (request.method() == http::verb::get || request.method() == http::verb::head) {
            return handle_websockify(request, upgrade_offered, router.config);
        }
        return Response{.status = 405, .allow = "GET,HEAD"};
    }
    return serve_static_file(target);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router)
{
    beast::flat_buffer buffer(MAX_REQUEST_HEAD);
    buffer.reserve(INITIAL_READ_BUFFER);
    ConnectionEnd end = co_await serve_http1(socket, buffer, *router);
    if (end.kind == ConnectionEnd::close_after) co_await close_gracefully(socket);
    if (end.kind == ConnectionEnd::upgrade) {
        // The connection now belongs to the relay, with every byte read past
        // the handshake request in front of the stream.
        auto executor = socket.get_executor();
        asio::co_spawn(executor,
                       relay_taken_over(std::move(socket), std::string(buffered(buffer)), std::move(end.relay_target)),
                       asio::detached);
    }
}

asio::awaitable<void> serve_http(tcp::acceptor& listener, std::shared_ptr<const Router> router,
                                 asio::io_context& workers)
{
    for (;;) {
        // Each connection gets a strand: its tasks (and a relay's two
        // directions) never run on two threads at once.
        auto [ec, socket] = co_await listener.async_accept(asio::any_io_executor(asio::make_strand(workers)), use_tuple);
        if (ec) {
            if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
                ec == asio::error::connection_aborted) {
                continue;
            }
            // Out of descriptors or memory: give the system a moment instead of spinning.
            asio::steady_timer pause(listener.get_executor(), std::chrono::seconds(1));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        apply_bench_socket_options(socket);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), router), asio::detached);
    }
}

}  // namespace pelmora
