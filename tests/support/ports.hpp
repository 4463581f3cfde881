// Loopback ports for the tests and the bench.
#pragma once

#include <cstdint>

namespace pelmora::test {

// A port that was free on 127.0.0.1 a moment ago.
std::uint16_t free_port();

// Whether something accepts a TCP connection on 127.0.0.1:port right now.
bool accepts_connections(std::uint16_t port);

}  // namespace pelmora::test
