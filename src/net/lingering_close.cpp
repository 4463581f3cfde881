// The close that drains a connection instead of resetting it (lingering_close.hpp).
#include "net/lingering_close.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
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

// What close_lingering owns while it waits, borrowed by the two waits below.
struct Lingering {
    tcp::socket socket;
    std::uint64_t drained = 0;  // bytes the peer has sent meanwhile
};

// What a lingering peer still sends is read only to be dropped, so all
// the lingering connections of a thread read into the same bytes: a crowd
// refused 431 that goes on sending holds no buffer of its own. A thread's
// reads complete one at a time.
thread_local std::array<char, 4096> sink;

asio::awaitable<void> drain(Lingering& lingering)
{
    for (;;) {
        auto [ec, n] = co_await lingering.socket.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) co_return;
        lingering.drained += n;
    }
}

// The peer's application read some of what is on its way to it, or its
// system took more of it in.
bool took_some(const std::optional<platform::SendProgress>& before, const std::optional<platform::SendProgress>& now)
{
    if (!before || !now) return false;
    return now->acknowledged > before->acknowledged ||
           now->acknowledged + now->peer_window > before->acknowledged + before->peer_window;
}

// Ends once a whole LINGER_TIME_LIMIT has passed in which the peer showed no
// sign of still taking in what is on its way to it, or at LINGER_TIME_CAP.
// A reader of a few KB/s whose buffer is full shows nothing for many
// seconds: its system keeps the window shut until a whole segment's room is
// free again (silly-window avoidance; 64 KiB on loopback). So while its
// window is shut, bytes it still sends (a browser's pointer moves) are the
// sign, as nginx takes any byte. A peer whose window is open and that takes
// nothing more has read all there is: what it still sends keeps it no longer.
// Borrows the socket and the count of bytes drained (which stays 0 when
// nothing counts them) from its caller, who awaits it.
asio::awaitable<void> until_the_peer_stops_taking(tcp::socket& socket, const std::uint64_t& drained)
{
    const auto cap = std::chrono::steady_clock::now() + LINGER_TIME_CAP;
    const auto fd = socket.native_handle();
    std::optional<platform::SendProgress> before = platform::send_progress(fd);
    std::uint64_t drained_before = drained;
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
        timer.expires_after(LINGER_TIME_LIMIT);
        co_await timer.async_wait(use_tuple);
        std::optional<platform::SendProgress> now = platform::send_progress(fd);
        const bool window_shut = now && now->peer_window < std::max<std::uint32_t>(now->segment_size, 1);
        const bool sent_some = drained != drained_before;
        const bool alive = took_some(before, now) || (window_shut && sent_some);
        if (!alive || std::chrono::steady_clock::now() >= cap) co_return;
        before = now;
        drained_before = drained;
    }
}

}  // namespace

asio::awaitable<void> close_lingering(tcp::socket socket)
{
    Lingering lingering{std::move(socket)};
    boost::system::error_code ignored;
    lingering.socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await (drain(lingering) || until_the_peer_stops_taking(lingering.socket, lingering.drained));
    lingering.socket.close(ignored);
}

asio::awaitable<void> close_lingering(TlsStream stream)
{
    // Asio's shutdown writes our close_notify, then reads until the peer's:
    // a peer that never sends one, or goes on sending data, is given up on
    // as the drain gives up, and the TCP connection is closed the same way.
    const std::uint64_t uncounted = 0;
    co_await (stream.async_shutdown(use_tuple) || until_the_peer_stops_taking(stream.next_layer(), uncounted));
    co_await close_lingering(std::move(stream.next_layer()));
}

}  // namespace pelmora
