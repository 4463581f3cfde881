// A stand-in for a VNC server on 127.0.0.1: it speaks no VNC, only the traffic
// pattern a scenario needs. Each path under test (direct, forwarder, pelmora)
// gets a server of its own, so concurrent scenarios keep their samples apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common.hpp"

namespace bench {

enum class ServerMode {
    echo,    // writes back every read
    sink,    // reads the expected byte count, then answers one byte
    source,  // on the first byte read, sends the expected byte count
    paced,   // reads 10-byte stamped records, answers every fourth
};

inline constexpr std::size_t PACED_RECORD = 10;  // 8-byte send stamp, 2-byte sequence number

class FakeServer {
public:
    explicit FakeServer(asio::io_context& ctx);
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Applies to connections accepted from now on.
    void expect(ServerMode mode, std::uint64_t bytes = 0);

    // One-way delays, in microseconds, of the paced records received so far.
    std::vector<double> take_input_delays_us();

    std::size_t open_connections() const { return open_.load(); }

private:
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket s);
    asio::awaitable<void> paced(tcp::socket& s);

    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<int> mode_{static_cast<int>(ServerMode::echo)};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::size_t> open_{0};
    std::mutex delays_mutex_;
    std::vector<double> delays_us_;
};

}  // namespace bench
