// Loopback ports for the tests and the bench.
#pragma once

#include <cstdint>
#include <netinet/in.h>

namespace pelmora::test {

// 127.0.0.1:port as the socket calls take it.
sockaddr_in loopback(std::uint16_t port);

// A port that was free a moment ago on every address pelmora listens on,
// outside the range the kernel hands out by itself (ports.cpp says why).
std::uint16_t free_port();

// Whether something accepts a TCP connection on 127.0.0.1:port right now.
bool accepts_connections(std::uint16_t port);

}  // namespace pelmora::test
