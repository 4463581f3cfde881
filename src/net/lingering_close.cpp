// The close that drains a connection instead of resetting it (lingering_close.hpp).
#include "net/lingering_close.hpp"

#include <array>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/use_tuple.hpp"
#include "platform/platform.hpp"

namespace pelmora {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Borrows the socket: close_lingering owns it and awaits this to its end.
asio::awaitable<void> drain(tcp::socket& socket)
{
    std::array<char, 4096> sink;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) co_return;
    }
}

// Ends once a whole LINGER_TIME_LIMIT has passed in which the peer took in
// none of our bytes still on their way to it, or at LINGER_TIME_CAP. Borrows
// the socket as drain does.
asio::awaitable<void> until_the_peer_stops_taking(tcp::socket& socket)
{
    const auto cap = std::chrono::steady_clock::now() + LINGER_TIME_CAP;
    std::optional<std::size_t> before = platform::unacknowledged_bytes(socket.native_handle());
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
        timer.expires_after(LINGER_TIME_LIMIT);
        co_await timer.async_wait(use_tuple);
        std::optional<std::size_t> now = platform::unacknowledged_bytes(socket.native_handle());
        const bool took_some = before && now && *now < *before;
        if (!took_some || std::chrono::steady_clock::now() >= cap) co_return;
        before = now;
    }
}

}  // namespace

asio::awaitable<void> close_lingering(tcp::socket socket)
{
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await (drain(socket) || until_the_peer_stops_taking(socket));
    socket.close(ignored);
}

asio::awaitable<void> close_lingering(TlsStream stream)
{
    // Asio's shutdown writes our close_notify, then reads until the peer's:
    // a peer that never sends one, or goes on sending data, is given up on
    // as the drain gives up, and the TCP connection is closed the same way.
    co_await (stream.async_shutdown(use_tuple) || until_the_peer_stops_taking(stream.next_layer()));
    co_await close_lingering(std::move(stream.next_layer()));
}

}  // namespace pelmora
