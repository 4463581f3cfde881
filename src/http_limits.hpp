// How much a client may send in a request head, and for how long it may take
// or keep a connection idle. Beyond these the conversation answers (414, 431,
// 408) or closes; relays have none of them.
#pragma once

#include <chrono>
#include <cstddef>

namespace pelmora {

// The request head must fit the read buffer, which starts at 8 KiB.
inline constexpr std::size_t INITIAL_READ_BUFFER = 8192;
inline constexpr std::size_t MAX_REQUEST_HEAD = 417'792;
inline constexpr std::size_t MAX_HEADER_LINES = 100;
// Longer request targets are answered 414.
inline constexpr std::size_t MAX_REQUEST_TARGET = 65'534;

// A slow or idle client must not hold a connection for ever: a request head
// is complete within 30 s of its first byte (for a new connection, of the
// accept), and a keep-alive connection idle for 120 s between requests is
// closed. A begun head that runs out of time is answered 408; an idle
// connection is closed without a word. (Defined in http_limits.cpp, apart,
// so that a test build of the program can shorten them.)
extern const std::chrono::seconds REQUEST_HEAD_TIME_LIMIT;
extern const std::chrono::seconds KEEP_ALIVE_IDLE_LIMIT;

}  // namespace pelmora
