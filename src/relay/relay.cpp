// The relay: the wait for a browser that leaves, and the two directions (relay.hpp).
#include "relay/relay.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <memory>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "process/console_writer.hpp"
#include "net/lingering_close.hpp"
#include "net/use_tuple.hpp"
#include "platform/platform.hpp"
#include "relay/relay_limits.hpp"
#include "relay/taken_over_stream.hpp"
#include "relay/target_connect.hpp"

namespace pelmora {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Whether the browser's side of a socket is still there, asked without taking
// a byte from it.
enum class PeerState { quiet, sent_data, gone };

PeerState peek_at(tcp::socket& socket)
{
    // Non-blocking only for this call: Asio's synchronous receive would
    // otherwise wait for a byte.
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return PeerState::gone;
    char byte;
    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    boost::system::error_code ignored;
    socket.non_blocking(false, ignored);
    if (ec == asio::error::would_block) return PeerState::quiet;
    if (ec) return PeerState::gone;  // end of stream (Asio's eof), reset, ...
    // An error a reset left waits behind the bytes received before it.
    return platform::pending_socket_error(socket.native_handle()) ? PeerState::gone : PeerState::sent_data;
}

// Runs beside the connect and ends when the browser has hung up: end of
// stream, or an error on its socket. Nothing is read, so whatever the browser
// sends meanwhile waits in order for the relay. Data is no hang-up, and once
// data has come (the bytes the HTTP layer read past the handshake count too)
// the socket stays readable, so waiting for readable again would return at
// once and spin; from then on only an error (a reset) ends the wait. An end
// of stream behind data cannot be seen without reading; such a browser is
// noticed when the connect has ended. Borrows the browser's socket: run_relay
// owns it and awaits this to its end.
// Over TLS the same holds for its records, whatever they carry.
template <class NextLayer>
asio::awaitable<void> wait_for_hang_up(TakenOverStream<NextLayer>& browser)
{
    tcp::socket& socket = tcp_socket(browser);
    if (browser.pending.empty()) {
        for (;;) {
            PeerState state = peek_at(socket);
            if (state == PeerState::gone) co_return;
            if (state == PeerState::sent_data) break;
            auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
            // Cancelled (the connect has ended first), or the socket failed.
            if (ec) co_return;
        }
    }
    // Also ends on urgent data, which no WebSocket client sends. (Windows'
    // select reports neither a reset nor an end of stream as an error: there
    // this waits until the connect has ended.)
    (void)co_await socket.async_wait(tcp::socket::wait_error, use_tuple);
}

// Called by the direction that finishes first, before Asio's || cancels the
// other. That cancellation is a signal to whatever waits at that moment, and
// Beast's WebSocket operations go on by themselves between their steps (a
// Ping read, its Pong written, the next read begun): a signal that comes
// while such a step's completion is queued reaches nothing, and the next
// step waits for the browser's next frame. A silent browser would then hold
// the relay and both its connections for good. So the browser's connection
// is stopped here as well: what waits on it ends, and every later step on it
// fails at once.
template <class NextLayer>
void stop_browser_traffic(WebSocket<NextLayer>& ws)
{
    TakenOverStream<NextLayer>& connection = ws.next_layer();
    connection.stopped = true;
    boost::system::error_code ignored;
    tcp_socket(connection).cancel(ignored);
}

// The two directions borrow the relay's ends: run_relay owns both and awaits
// the two directions to their end.
template <class NextLayer>
asio::awaitable<void> browser_to_server(WebSocket<NextLayer>& ws, tcp::socket& server)
{
    // A message goes on to the VNC server piece by piece as its frames come
    // in, never held whole: a peer that starts a huge message and never ends
    // it costs this one buffer. TCP has no message boundaries, so the VNC
    // server sees the same bytes in the same order either way. The buffer
    // grows only as large as the pieces that come (input events are a few
    // bytes), never past BROWSER_READ_SIZE.
    boost::beast::flat_buffer piece(BROWSER_READ_SIZE);
    for (;;) {
        auto [ec, n] = co_await ws.async_read_some(piece, BROWSER_READ_SIZE, use_tuple);
        if (ec) break;
        // Text never reaches the VNC server; Ping, Pong and Close are
        // answered inside the WebSocket layer and never come out here.
        if (n != 0 && ws.got_binary()) {
            auto [write_ec, written] = co_await asio::async_write(server, piece.data(), use_tuple);
            if (write_ec) break;
        }
        piece.consume(piece.size());
    }
    stop_browser_traffic(ws);
}

// The bytes the VNC server has sent that wait to be read; 0 on an error,
// which the next read reports.
std::size_t bytes_waiting(tcp::socket& server)
{
    boost::system::error_code ec;
    std::size_t n = server.available(ec);
    return ec ? 0 : n;
}

// The read size for `waiting` bytes: enough to take them in one read where
// `most` allows, a power of two so that a stream of varying updates does not
// change it on every read, never below RELAY_READ_SIZE.
std::size_t read_size_for(std::size_t waiting, std::size_t most)
{
    if (waiting <= RELAY_READ_SIZE) return RELAY_READ_SIZE;
    return std::min(std::bit_ceil(waiting), most);
}

void resize_chunk(std::unique_ptr<char[]>& chunk, std::size_t& size, std::size_t next)
{
    chunk.reset();  // freed before the new one is taken: never both at once
    size = next;
    chunk = std::make_unique_for_overwrite<char[]>(size);
}

// Waits until the VNC server has sent something or its connection has ended
// (the read that follows says which). With a keepalive, each time that much
// passes first the browser is sent an empty Ping: proxies cut a connection
// that stays silent for their own idle timeout, and a still screen sends
// nothing for minutes. The Ping is this direction's own write, so it goes
// out between two whole messages and never meets a write in flight; its
// Pong, or none, changes nothing. False once the wait or a Ping has failed
// (cancelled too).
template <class NextLayer>
asio::awaitable<bool> wait_for_server(tcp::socket& server, WebSocket<NextLayer>& ws, asio::steady_timer& timer,
                                      std::chrono::seconds keepalive)
{
    if (keepalive.count() == 0) {
        auto [ec] = co_await server.async_wait(tcp::socket::wait_read, use_tuple);
        co_return !ec;
    }
    for (;;) {
        // Counted from the last message or Ping: the wait begins as soon as
        // either has been written.
        timer.expires_after(keepalive);
        auto woken = co_await (server.async_wait(tcp::socket::wait_read, use_tuple) || timer.async_wait(use_tuple));
        if (woken.index() == 0) co_return !std::get<0>(std::get<0>(woken));
        if (std::get<0>(std::get<1>(woken))) co_return false;
        auto [ping_ec] = co_await ws.async_ping({}, use_tuple);
        if (ping_ec) co_return false;
    }
}

template <class NextLayer>
asio::awaitable<void> server_to_browser(tcp::socket& server, WebSocket<NextLayer>& ws, std::size_t most,
                                        std::chrono::seconds keepalive)
{
    // One chunk in flight: the next read waits until this one is flushed, so
    // a slow browser slows the VNC server instead of filling memory. With
    // `most` above RELAY_READ_SIZE an update goes in as few messages as it
    // can: the browser pays per message, and 4 KiB ones cost it a large part
    // of its frame rate. Without either setting each pass is one read and
    // one write, nothing more.
    const bool waits_first = most > RELAY_READ_SIZE || keepalive.count() != 0;
    asio::steady_timer timer(server.get_executor());
    std::size_t size = RELAY_READ_SIZE;
    std::unique_ptr<char[]> chunk(new char[size]());
    for (;;) {
        if (waits_first) {
            std::size_t waiting = bytes_waiting(server);
            if (waiting == 0) {
                // The stream has paused: a still screen holds no more than
                // the smallest chunk, and the next update, once it is there,
                // says how large a read it needs. Updates come after the
                // browser has asked for them, so most begin here.
                if (size != RELAY_READ_SIZE) resize_chunk(chunk, size, RELAY_READ_SIZE);
                if (!co_await wait_for_server(server, ws, timer, keepalive)) break;
                waiting = bytes_waiting(server);
            }
            if (most > RELAY_READ_SIZE) {
                std::size_t next = read_size_for(waiting, most);
                // Grown at once; shrunk only when far too large, so that a
                // stream whose backlog wavers keeps its buffer.
                if (next > size || next <= size / 4) resize_chunk(chunk, size, next);
            }
        }
        auto [ec, n] = co_await server.async_read_some(asio::buffer(chunk.get(), size), use_tuple);
        if (ec) break;
        auto [write_ec, written] = co_await ws.async_write(asio::buffer(chunk.get(), n), use_tuple);
        if (write_ec) break;
    }
    stop_browser_traffic(ws);
}

// Runs the relay to its end. Prints one line when the VNC server cannot be
// reached; every other ending is silent.
template <class NextLayer>
asio::awaitable<void> run_relay(WebSocket<NextLayer> ws, SharedRelayTarget target)
{
    // A connect to an address that drops its packets waits for the system's
    // SYN retries (about two minutes): a browser that has left meanwhile
    // must not hold its descriptors, nor the connect, that long.
    // Asio's || flattens the connect's own variant: socket, failure text, or
    // the wait's monostate.
    auto connected = co_await (connect_to_target(target) || wait_for_hang_up(ws.next_layer()));
    if (std::holds_alternative<std::monostate>(connected)) {
        // Not a connect failure: nothing is printed.
        co_await close_lingering(std::move(ws.next_layer().stream));
        co_return;
    }
    if (auto* failure = std::get_if<std::string>(&connected)) {
        // Through the console writer: a console that takes no writes must not
        // hold this worker, and with it every connection it serves.
        (void)post_console_line("连接到 VNC Server " + target->text + " 失败: " + *failure);
        // Dropped without a Close frame: the browser sees an abnormal closure.
        co_await close_lingering(std::move(ws.next_layer().stream));
        co_return;
    }
    tcp::socket& server = std::get<tcp::socket>(connected);

    // Whichever direction ends first ends the relay; the other is cancelled.
    const std::size_t most = target->relay_chunk_size.value_or(RELAY_READ_SIZE);
    co_await (browser_to_server(ws, server) || server_to_browser(server, ws, most, target->keepalive));

    // Both sides may still have bytes on their way to them (the last of what
    // the VNC server sent, the last message the browser wrote) while the
    // other end is still sending: closed at once, each socket would answer
    // with a reset that throws those bytes away.
    co_await (close_lingering(std::move(ws.next_layer().stream)) && close_lingering(std::move(server)));
}

template <class NextLayer>
asio::awaitable<void> relay_over(NextLayer stream, std::string pending, SharedRelayTarget target)
{
    std::optional<WebSocket<NextLayer>> ws = take_over_as_websocket(std::move(stream), std::move(pending));
    if (!ws) co_return;
    ws->read_message_max(MAX_BROWSER_MESSAGE);
    // Every message is written whole, as one frame: no fragment size to set.
    // (Nor a write buffer: Beast keeps one only to mask a client's frames or
    // to deflate, and a server sends its frames straight from our buffer.)
    ws->auto_fragment(false);
    ws->binary(true);
    co_await run_relay(std::move(*ws), std::move(target));
}

}  // namespace

asio::awaitable<void> relay_taken_over(tcp::socket stream, std::string pending, SharedRelayTarget target)
{
    return relay_over(std::move(stream), std::move(pending), std::move(target));
}

asio::awaitable<void> relay_taken_over(TlsStream stream, std::string pending, SharedRelayTarget target)
{
    return relay_over(std::move(stream), std::move(pending), std::move(target));
}

}  // namespace pelmora
