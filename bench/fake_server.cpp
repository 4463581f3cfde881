// The fake VNC server and the paced records both ends read (fake_server.hpp).
#include "fake_server.hpp"

#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

FakeServer::FakeServer(asio::io_context& ctx, tcp::endpoint at) : acceptor_(ctx, at)
{
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ctx, accept_loop(), asio::detached);
}

void FakeServer::expect(ServerMode mode, std::uint64_t bytes)
{
    bytes_.store(bytes);
    mode_.store(static_cast<int>(mode));
}

std::vector<InputRecord> FakeServer::take_input_records()
{
    std::lock_guard lock(records_mutex_);
    return std::exchange(records_, {});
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
    case ServerMode::paced: co_await read_records(s, nullptr); co_return;
    case ServerMode::stream: co_await stream(s); co_return;
    }
}

asio::awaitable<void> FakeServer::read_records(tcp::socket& s, std::deque<std::array<char, PACED_RECORD>>* queue)
{
    std::array<char, 4096> buf;
    PendingRecords pending;
    std::uint64_t records = 0;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) co_return;
        // Records that arrive together arrived at the same moment: one stamp.
        std::int64_t arrived = now_ns();
        add_read(pending, buf.data(), n);
        while (const char* record = take_record(pending)) {
            {
                std::lock_guard lock(records_mutex_);
                records_.push_back({read_stamp(record), arrived});
            }
            if (++records % 4 != 0) continue;
            // The answer carries the record back, so the client can time the
            // round trip as well.
            std::array<char, PACED_RECORD> answer;
            std::memcpy(answer.data(), record, PACED_RECORD);
            if (queue) {
                queue->push_back(answer);
                continue;
            }
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(answer), use_tuple);
            if (wec) co_return;
        }
    }
}

namespace {

std::array<char, SEGMENT_HEAD> segment_head(std::size_t payload, std::uint32_t kind)
{
    std::array<char, SEGMENT_HEAD> head;
    auto length = static_cast<std::uint32_t>(payload);
    std::memcpy(head.data(), &length, sizeof length);
    std::memcpy(head.data() + sizeof length, &kind, sizeof kind);
    return head;
}

// Pictures back to back, as fast as the socket takes them; an answer that is
// due goes next, between two pictures, stamped as it is handed to the socket.
asio::awaitable<void> send_screen(tcp::socket& s, std::deque<std::array<char, PACED_RECORD>>& answers)
{
    const auto picture_head = segment_head(PICTURE_SEGMENT - SEGMENT_HEAD, SEGMENT_PICTURE);
    const auto answer_head = segment_head(ANSWER_PAYLOAD, SEGMENT_ANSWER);
    const auto& picture = source_block();
    for (;;) {
        boost::system::error_code ec;
        if (answers.empty()) {
            std::array<asio::const_buffer, 2> segment{asio::buffer(picture_head),
                                                      asio::buffer(picture.data(), PICTURE_SEGMENT - SEGMENT_HEAD)};
            std::tie(ec, std::ignore) = co_await asio::async_write(s, segment, use_tuple);
        } else {
            std::array<char, ANSWER_PAYLOAD> payload;
            std::memcpy(payload.data(), answers.front().data(), PACED_RECORD);
            answers.pop_front();
            std::int64_t stamp = now_ns();
            std::memcpy(payload.data() + PACED_RECORD, &stamp, sizeof stamp);
            std::array<asio::const_buffer, 2> segment{asio::buffer(answer_head), asio::buffer(payload)};
            std::tie(ec, std::ignore) = co_await asio::async_write(s, segment, use_tuple);
        }
        if (ec) co_return;
    }
}

}  // namespace

asio::awaitable<void> FakeServer::stream(tcp::socket& s)
{
    using namespace asio::experimental::awaitable_operators;
    // Both run on this server's one thread, so the queue needs no lock.
    std::deque<std::array<char, PACED_RECORD>> answers;
    // The peer going away ends the reading; that ends the sending too.
    co_await (read_records(s, &answers) || send_screen(s, answers));
}

}  // namespace bench
