#include "fake_server.hpp"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace bench {

namespace {

// One block shared by every sending connection; its contents never matter.
const std::vector<char>& source_block()
{
    static const std::vector<char> block(256 * 1024, 'v');
    return block;
}

// Reads until the peer goes away, so the peer is always the one to close and
// nothing in flight towards it is cut short.
asio::awaitable<void> drain(tcp::socket& s)
{
    std::array<char, 4096> buf;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) co_return;
    }
}

}  // namespace

FakeServer::FakeServer(asio::io_context& ctx) : acceptor_(ctx, loopback(0))
{
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ctx, accept_loop(), asio::detached);
}

void FakeServer::expect(ServerMode mode, std::uint64_t bytes)
{
    bytes_.store(bytes);
    mode_.store(static_cast<int>(mode));
}

std::vector<double> FakeServer::take_input_delays_us()
{
    std::lock_guard lock(delays_mutex_);
    return std::exchange(delays_us_, {});
}

asio::awaitable<void> FakeServer::accept_loop()
{
    co_await accept_forever(acceptor_, [this](tcp::socket s) { return serve(std::move(s)); });
}

asio::awaitable<void> FakeServer::serve(tcp::socket s)
{
    ++open_;
    struct Leave {
        std::atomic<std::size_t>& n;
        ~Leave() { --n; }
    } leave{open_};

    // VNC servers switch Nagle off on their sockets, as browsers do on theirs:
    // any Nagle stall left in a measurement is then the relay's own.
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);

    auto mode = static_cast<ServerMode>(mode_.load());
    std::uint64_t bytes = bytes_.load();

    switch (mode) {
    case ServerMode::echo: {
        std::array<char, 64 * 1024> buf;
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
            if (ec) co_return;
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_tuple);
            if (wec) co_return;
        }
    }
    case ServerMode::sink: {
        std::vector<char> buf(256 * 1024);
        std::uint64_t got = 0;
        while (got < bytes) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
            if (ec) co_return;
            got += n;
        }
        char ack = 'k';
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(&ack, 1), use_tuple);
        if (wec) co_return;
        co_await drain(s);
        co_return;
    }
    case ServerMode::source: {
        char go;
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(&go, 1), use_tuple);
        if (ec) co_return;
        const auto& block = source_block();
        for (std::uint64_t left = bytes; left > 0;) {
            std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(block.data(), chunk), use_tuple);
            if (wec) co_return;
            left -= chunk;
        }
        co_await drain(s);
        co_return;
    }
    case ServerMode::paced:
        co_await paced(s);
        co_return;
    }
}

asio::awaitable<void> FakeServer::paced(tcp::socket& s)
{
    std::array<char, 4096> buf;
    std::string pending;
    std::uint64_t records = 0;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) co_return;
        // Records that arrive together arrived at the same moment: one stamp.
        std::int64_t arrived = now_ns();
        pending.append(buf.data(), n);
        std::size_t at = 0;
        for (; pending.size() - at >= PACED_RECORD; at += PACED_RECORD) {
            std::int64_t sent;
            std::memcpy(&sent, pending.data() + at, sizeof sent);
            {
                std::lock_guard lock(delays_mutex_);
                delays_us_.push_back(static_cast<double>(arrived - sent) / 1000.0);
            }
            if (++records % 4 == 0) {
                // The answer carries the record back, so the client can time
                // the round trip as well.
                std::array<char, PACED_RECORD> answer;
                std::memcpy(answer.data(), pending.data() + at, PACED_RECORD);
                auto [wec, w] = co_await asio::async_write(s, asio::buffer(answer), use_tuple);
                if (wec) co_return;
            }
        }
        pending.erase(0, at);
    }
}

}  // namespace bench
