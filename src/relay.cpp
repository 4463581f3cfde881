#include "relay.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "console_writer.hpp"
#include "platform.hpp"
#include "socket_options.hpp"

namespace pelmora {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Name lookups block; they run here so no worker thread waits on a resolver.
asio::thread_pool& blocking_pool()
{
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

std::optional<std::uint16_t> parse_port(std::string_view text, bool allow_plus)
{
    if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<tcp::endpoint> parse_literal(std::string_view target)
{
    std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(target.substr(colon + 1), false);
    if (!port) return std::nullopt;
    std::string_view host = target.substr(0, colon);
    boost::system::error_code ec;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (!ec) return tcp::endpoint(address, *port);
        return std::nullopt;
    }
    auto address = asio::ip::make_address_v4(std::string(host), ec);
    if (!ec) return tcp::endpoint(address, *port);
    return std::nullopt;
}

std::string describe(const boost::system::error_code& ec)
{
    if (ec.category() == boost::system::system_category()) return platform::describe_os_error(ec);
    return ec.message();  // resolver errors carry no OS error number
}

struct Lookup {
    std::vector<tcp::endpoint> endpoints;
    std::string error;
};

asio::awaitable<Lookup> look_up(std::string host, std::uint16_t port)
{
    // Runs on the blocking pool: a synchronous lookup, in the resolver's order.
    tcp::resolver resolver(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::flags(), ec);
    Lookup lookup;
    if (ec) {
        lookup.error = describe(ec);
        co_return lookup;
    }
    for (const auto& entry : results) lookup.endpoints.push_back(entry.endpoint());
    co_return lookup;
}

// The two directions borrow the relay's ends: run_relay owns both and awaits
// the two directions to their end.
asio::awaitable<void> browser_to_server(WebSocket& ws, tcp::socket& server)
{
    // A message goes on to the VNC server piece by piece as its frames come
    // in, never held whole: a peer that starts a huge message and never ends
    // it costs this one buffer. TCP has no message boundaries, so the VNC
    // server sees the same bytes in the same order either way. The buffer
    // grows only as large as the pieces that come (input events are a few
    // bytes), never past BROWSER_PIECE_SIZE.
    boost::beast::flat_buffer piece(BROWSER_PIECE_SIZE);
    for (;;) {
        auto [ec, n] = co_await ws.async_read_some(piece, BROWSER_PIECE_SIZE, use_tuple);
        if (ec) co_return;
        // Text never reaches the VNC server; Ping, Pong and Close are
        // answered inside the WebSocket layer and never come out here.
        if (n != 0 && ws.got_binary()) {
            auto [write_ec, written] = co_await asio::async_write(server, piece.data(), use_tuple);
            if (write_ec) co_return;
        }
        piece.consume(piece.size());
    }
}

asio::awaitable<void> server_to_browser(tcp::socket& server, WebSocket& ws)
{
    // One chunk in flight: the next read waits until this one is flushed, so
    // a slow browser slows the VNC server instead of filling memory.
    std::unique_ptr<char[]> chunk(new char[RELAY_CHUNK_SIZE]());
    for (;;) {
        auto [ec, n] = co_await server.async_read_some(asio::buffer(chunk.get(), RELAY_CHUNK_SIZE), use_tuple);
        if (ec) co_return;
        auto [write_ec, written] = co_await ws.async_write(asio::buffer(chunk.get(), n), use_tuple);
        if (write_ec) co_return;
    }
}

}  // namespace

RelayTarget parse_relay_target(std::string_view target)
{
    RelayTarget parsed{.text = std::string(target)};
    if (auto literal = parse_literal(target)) {
        parsed.literal = literal;
        return parsed;
    }
    std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) {
        parsed.error = "invalid socket address";
        return parsed;
    }
    auto port = parse_port(target.substr(colon + 1), true);
    if (!port) {
        parsed.error = "invalid port value";
        return parsed;
    }
    parsed.host = std::string(target.substr(0, colon));
    parsed.port = *port;
    return parsed;
}

asio::awaitable<std::variant<tcp::socket, std::string>> connect_to_target(SharedRelayTarget parsed)
{
    auto executor = co_await asio::this_coro::executor;
    if (!parsed->error.empty()) co_return std::string(parsed->error);

    std::vector<tcp::endpoint> endpoints;
    if (parsed->literal) {
        endpoints.push_back(*parsed->literal);
    } else {
        // Resumes on this relay's own worker afterwards.
        Lookup lookup = co_await asio::co_spawn(blocking_pool(), look_up(parsed->host, parsed->port),
                                                asio::use_awaitable);
        if (!lookup.error.empty()) co_return std::move(lookup.error);
        endpoints = std::move(lookup.endpoints);
    }
    if (endpoints.empty()) co_return std::string("could not resolve to any address");

    // One attempt per address, in order; the last attempt's error is the one
    // told. The socket is opened here, not by async_connect, which reports a
    // failed open (out of descriptors, no IPv6) as a cancellation and stops.
    boost::system::error_code last_error;
    for (const tcp::endpoint& endpoint : endpoints) {
        tcp::socket socket(executor);
        socket.open(endpoint.protocol(), last_error);
        if (last_error) continue;
        auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
        if (ec) {
            last_error = ec;
            continue;
        }
        set_connection_options(socket);
        co_return std::move(socket);
    }
    co_return describe(last_error);
}

asio::awaitable<void> run_relay(WebSocket ws, SharedRelayTarget target)
{
    auto connected = co_await connect_to_target(target);
    if (auto* failure = std::get_if<std::string>(&connected)) {
        // Through the console writer: a console that takes no writes must not
        // hold this worker, and with it every connection it serves.
        (void)post_console_line("连接到 VNC Server " + target->text + " 失败: " + *failure);
        // Dropped without a Close frame: the browser sees an abnormal closure.
        boost::system::error_code ignored;
        ws.next_layer().socket.close(ignored);
        co_return;
    }
    tcp::socket& server = std::get<tcp::socket>(connected);

    // Whichever direction ends first ends the relay; the other is cancelled.
    co_await (browser_to_server(ws, server) || server_to_browser(server, ws));

    boost::system::error_code ignored;
    ws.next_layer().socket.close(ignored);
    server.shutdown(tcp::socket::shutdown_send, ignored);
    server.close(ignored);
}

asio::awaitable<void> relay_taken_over(tcp::socket socket, std::string pending, SharedRelayTarget target)
{
    std::optional<WebSocket> ws = take_over_as_websocket(std::move(socket), std::move(pending));
    if (!ws) co_return;
    ws->read_message_max(MAX_BROWSER_MESSAGE);
    // Every message is written whole, as one frame: no fragment size to set.
    // (Nor a write buffer: Beast keeps one only to mask a client's frames or
    // to deflate, and a server sends its frames straight from our buffer.)
    ws->auto_fragment(false);
    ws->binary(true);
    co_await run_relay(std::move(*ws), std::move(target));
}

}  // namespace pelmora
