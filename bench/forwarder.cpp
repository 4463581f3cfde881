// The bare TCP forwarder, the baseline relay (forwarder.hpp).
#include "forwarder.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

namespace bench {

namespace {

// Copies one direction until it ends. It reads at most FORWARDER_CHUNK bytes and writes all of
// them before reading again, so each direction has at most one chunk in flight. The first read or
// write error returns, and end of stream counts as one.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to)
{
    std::array<char, FORWARDER_CHUNK> buf;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) co_return;
        // async_write writes all n bytes or fails, so a partial write never drops the rest of a
        // chunk.
        auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_tuple);
        if (wec) co_return;
    }
}

}  // namespace

// With port 0 in `at` the system picks the port, and port_ reads back the one bound. The accept
// loop runs once ctx runs. It captures this, so the Forwarder must outlive the loop.
Forwarder::Forwarder(asio::io_context& ctx, tcp::endpoint at, std::uint16_t upstream_port, bool nodelay)
    : acceptor_(ctx, at), upstream_port_(upstream_port), nodelay_(nodelay)
{
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ctx, accept_loop(), asio::detached);
}

asio::awaitable<void> Forwarder::accept_loop()
{
    co_await accept_forever(acceptor_, [this](tcp::socket s) { return serve(std::move(s)); });
}

// The upstream socket shares the downstream socket's executor. If the connect fails, both sockets
// close as the coroutine returns.
asio::awaitable<void> Forwarder::serve(tcp::socket downstream)
{
    using namespace asio::experimental::awaitable_operators;
    tcp::socket upstream(downstream.get_executor());
    auto [ec] = co_await upstream.async_connect(loopback(upstream_port_), use_tuple);
    if (ec) co_return;
    // Errors from set_option are ignored, so a socket that refuses it keeps Nagle on.
    if (nodelay_) {
        boost::system::error_code ignored;
        downstream.set_option(tcp::no_delay(true), ignored);
        upstream.set_option(tcp::no_delay(true), ignored);
    }
    // The first direction to end ends both, as in pelmora's relay.
    co_await (pump(downstream, upstream) || pump(upstream, downstream));
}

}  // namespace bench
