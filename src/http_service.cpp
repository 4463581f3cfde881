#include "http_service.hpp"

#include <array>
#include <chrono>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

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

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string_view buffered(const beast::flat_buffer& buffer)
{
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Reads no more than the part of the HTTP/2 preface still missing, so the
// bytes of an HTTP/1 request stay in `buffer` for its parser.
asio::awaitable<bool> opens_with_http2_preface(tcp::socket& socket, beast::flat_buffer& buffer)
{
    for (;;) {
        std::string_view seen = buffered(buffer);
        if (!HTTP2_PREFACE.starts_with(seen)) co_return false;
        if (seen.size() == HTTP2_PREFACE.size()) co_return true;
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(HTTP2_PREFACE.size() - seen.size()), use_tuple);
        if (ec) co_return true;  // gone before saying anything we could answer
        buffer.commit(n);
    }
}

// The server's own answer to a request head it cannot take, or 0 for none.
unsigned automatic_error_status(const boost::system::error_code& ec, const beast::flat_buffer& buffer)
{
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return 0;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        // Still inside the request line: it is the target that is too long.
        return buffered(buffer).find('\n') == std::string_view::npos ? 414 : 431;
    }
    return 400;
}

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

bool expects_continue(const http::request_header<>& request)
{
    auto it = request.find(http::field::expect);
    return it != request.end() && beast::iequals(it->value(), "100-continue");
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
    if (co_await opens_with_http2_preface(socket, buffer)) co_return;

    ResponseHead head;
    for (;;) {
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(MAX_REQUEST_HEAD);
        parser.body_limit(boost::none);  // bodies are read in chunks and dropped

        auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
        if (ec) {
            if (unsigned status = automatic_error_status(ec, buffer)) {
                std::size_t size = format_error_head(status, head);
                co_await asio::async_write(socket, asio::buffer(head.data(), size), use_tuple);
                co_await close_gracefully(socket);
            }
            co_return;
        }

        const auto& request = parser.get();
        if (request.version() < 10 || request.version() >= 20) co_return;  // HTTP/2.0 and the like: no answer
        unsigned refusal = 0;
        if (request.target().size() > MAX_REQUEST_TARGET) refusal = 414;
        else if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) > MAX_HEADER_LINES) {
            refusal = 431;
        }
        if (refusal != 0) {
            std::size_t size = format_error_head(refusal, head);
            co_await asio::async_write(socket, asio::buffer(head.data(), size), use_tuple);
            co_await close_gracefully(socket);
            co_return;
        }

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
                    auto [body_ec, body_n] = co_await http::async_read(socket, buffer, parser, use_tuple);
                    if (body_ec && body_ec != http::error::need_buffer) co_return;
                }
            }
        }

        bool upgrade_offered = request.version() == 11 && request.find(http::field::upgrade) != request.end();
        Response response = dispatch(*router, request, upgrade_offered);

        int minor = request.version() == 10 ? 0 : 1;
        ConnectionHeader connection = ConnectionHeader::none;
        if (minor == 1 && !keep_alive) connection = ConnectionHeader::close;
        if (minor == 0 && keep_alive) connection = ConnectionHeader::keep_alive;
        std::size_t size = format_response_head(response, minor, connection, head);
        std::string_view body = request.method() == http::verb::head ? std::string_view() : response.body;
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), size), asio::buffer(body.data(), body.size())};
        auto [write_ec, written] = co_await asio::async_write(socket, buffers, use_tuple);
        if (write_ec) co_return;

        if (response.relay_target) {
            // The connection now belongs to the relay, with every byte read
            // past the handshake request in front of the stream.
            auto executor = socket.get_executor();
            asio::co_spawn(executor,
                           relay_taken_over(std::move(socket), std::string(buffered(buffer)),
                                            std::move(*response.relay_target)),
                           asio::detached);
            co_return;
        }
        if (!keep_alive) {
            co_await close_gracefully(socket);
            co_return;
        }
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
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), router), asio::detached);
    }
}

}  // namespace pelmora
