// The baseline relay: a bare TCP forwarder that reads at most 4,096 bytes at a
// time and writes each read on whole, one chunk in flight per direction, as
// pelmora does, but with no WebSocket framing and no HTTP in front. What it
// costs is the price of the chunk rule alone.
#pragma once

#include <cstdint>

#include "common.hpp"

namespace bench {

inline constexpr std::size_t FORWARDER_CHUNK = 4096;

class Forwarder {
public:
    // Listens on `at` and connects to 127.0.0.1:upstream_port for each
    // connection, both in the network of the threads that make and run it.
    Forwarder(asio::io_context& ctx, tcp::endpoint at, std::uint16_t upstream_port, bool nodelay);
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    std::uint16_t port() const { return port_; }

private:
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket downstream);

    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::uint16_t upstream_port_;
    bool nodelay_;
};

}  // namespace bench
