// Switches for measurements only. A normal build compiles them to nothing;
// one configured with -DPELMORA_BENCH_SWITCHES=ON reads PELMORA_BENCH_NODELAY
// so the benchmarks can show what Nagle's algorithm costs interactive input.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#ifdef PELMORA_BENCH_SWITCHES
#include <cstdlib>
#include <string_view>
#endif

namespace pelmora {

inline void apply_bench_socket_options([[maybe_unused]] boost::asio::ip::tcp::socket& socket)
{
#ifdef PELMORA_BENCH_SWITCHES
    static const bool no_delay = [] {
        const char* value = std::getenv("PELMORA_BENCH_NODELAY");
        return value != nullptr && std::string_view(value) == "1";
    }();
    if (no_delay) {
        boost::system::error_code ignored;
        socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    }
#endif
}

}  // namespace pelmora
