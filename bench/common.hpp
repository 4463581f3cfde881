// Shared vocabulary of the benchmark tool.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/use_tuple.hpp"

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Errors as values where an end of stream is an expected outcome, not a fault.
using pelmora::use_tuple;

inline constexpr std::uint64_t GiB = 1ull << 30;
inline constexpr std::uint64_t MiB = 1ull << 20;

// Client and fake server run in one process, so one clock stamps a message at
// the client and is read again at the server: one-way delays need no sync.
inline std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline double seconds_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Accepts until the acceptor is closed, each connection served by a task of
// its own. Out of descriptors it pauses instead of spinning; the peer's
// connect waits in the backlog meanwhile.
template <class Serve>
asio::awaitable<void> accept_forever(tcp::acceptor& acceptor, Serve serve)
{
    for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        asio::co_spawn(acceptor.get_executor(), serve(std::move(s)), asio::detached);
    }
}

inline tcp::endpoint loopback(std::uint16_t port)
{
    return {asio::ip::address_v4::loopback(), port};
}

// Nearest-rank percentile, q in [0, 1]; NaN for no samples.
inline double percentile(std::vector<double> v, double q)
{
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    if (rank == 0) rank = 1;
    return v[std::min(rank, v.size()) - 1];
}

inline double median(std::vector<double> v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Progress goes to standard error; the table alone goes to standard output.
inline void log(const std::string& line)
{
    std::cerr << line << std::endl;
}

// A figure with `decimals` places, or a dash when there is none.
inline std::string fmt(double v, int decimals = 0)
{
    if (std::isnan(v)) return "—";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace bench
