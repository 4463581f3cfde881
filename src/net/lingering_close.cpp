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

// What a lingering peer still sends is read only to be dropped, so all
// the lingering connections of a thread read into the same bytes: a crowd
// refused 431 that goes on sending holds no buffer of its own. A thread's
// reads complete one at a time.
thread_local std::array<char, 4096> sink;

// Borrows the socket from close_lingering, which awaits it.
asio::awaitable<void> drain(tcp::socket& socket)
{
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) co_return;
    }
}

// Whether the peer showed, between two looks, that it is still taking in
// what is on its way to it, or that only the link keeps it from doing so.
//
// Taking in: it acknowledged more (selectively too), or its receive window
// moved on. A reader of a few KB/s whose buffer is full shows neither for
// many seconds: its system keeps the window shut until a whole segment's
// room is free again (silly-window avoidance; 64 KiB on loopback).
//
// The link: on a slow or lossy link (a shaped uplink, Wi-Fi, mobile) our
// segments are dropped, the system retransmits and doubles its timeout each
// time nothing comes back, and no acknowledgement comes for several seconds
// however fast the peer reads. So while something of ours is still
// unacknowledged, two more signs count: the system is backing off its
// retransmissions (each look waits for its timeout to run out, see
// next_look), and the peer still sends (a browser's pointer moves), as nginx
// takes any byte. (A browser's own sending may stall as well: its system
// holds small writes while the acknowledgement of the last is lost on the
// link.) A peer that
// has acknowledged everything has read all there is: what it still sends
// keeps it no longer.
bool showed_life(const platform::SendProgress& before, const platform::SendProgress& now)
{
    const bool took_some = now.acknowledged > before.acknowledged || now.delivered != before.delivered ||
                           now.acknowledged + now.peer_window > before.acknowledged + before.peer_window;
    const bool sent_some = now.received != before.received;
    return took_some || (now.still_on_its_way && (sent_some || now.backing_off));
}

// How long to wait for the next look: LINGER_TIME_LIMIT, or while segments
// are in flight, until the system's retransmission timeout has run out and
// an answer to its retransmission could have come back. On a slow link whose
// queue swings, that timeout grows to several seconds (9 s at 64 kbit/s),
// backing off doubles it, and until it has run out the system itself takes
// no silence for a loss: neither may we. Never past `cap`.
std::chrono::steady_clock::duration next_look(const std::optional<platform::SendProgress>& now,
                                              std::chrono::steady_clock::time_point cap)
{
    std::chrono::steady_clock::duration wait = LINGER_TIME_LIMIT;
    if (now && now->in_flight) {
        wait = std::max<std::chrono::steady_clock::duration>(wait, now->retransmission_timeout + LINGER_TIME_LIMIT);
    }
    return std::min(wait, std::max(cap - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
}

// Ends once the peer showed no sign of life (showed_life) for a whole look,
// or at `cap`. Where the system does not tell (send_progress gives nothing:
// Windows), that is after the first LINGER_TIME_LIMIT. The peer's bytes are
// counted by the system, whoever reads them (the drain, or over TLS the
// shutdown that reads until the peer's close_notify). Borrows the socket
// from its caller, who awaits it.
asio::awaitable<void> until_the_peer_stops_taking(tcp::socket& socket, std::chrono::steady_clock::time_point cap)
{
    const auto fd = socket.native_handle();
    std::optional<platform::SendProgress> before = platform::send_progress(fd);
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
        timer.expires_after(next_look(before, cap));
        co_await timer.async_wait(use_tuple);
        std::optional<platform::SendProgress> now = platform::send_progress(fd);
        const bool alive = before && now && showed_life(*before, *now);
        if (!alive || std::chrono::steady_clock::now() >= cap) co_return;
        before = now;
    }
}

asio::awaitable<void> close_tcp_lingering(tcp::socket socket, std::chrono::steady_clock::time_point cap)
{
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await (drain(socket) || until_the_peer_stops_taking(socket, cap));
    socket.close(ignored);
}

}  // namespace

asio::awaitable<void> close_lingering(tcp::socket socket)
{
    co_await close_tcp_lingering(std::move(socket), std::chrono::steady_clock::now() + LINGER_TIME_CAP);
}

asio::awaitable<void> close_lingering(TlsStream stream)
{
    // Asio's shutdown writes our close_notify, then reads until the peer's:
    // a peer that never sends one, or goes on sending data, is given up on
    // as the drain gives up, and the TCP connection is closed the same way.
    // Both steps share one cap: a peer that still shows life is held
    // LINGER_TIME_CAP in all, not twice over.
    const auto cap = std::chrono::steady_clock::now() + LINGER_TIME_CAP;
    co_await (stream.async_shutdown(use_tuple) || until_the_peer_stops_taking(stream.next_layer(), cap));
    co_await close_tcp_lingering(std::move(stream.next_layer()), cap);
}

}  // namespace pelmora
