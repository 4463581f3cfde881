// The relay's units of copying and its bound on a browser's message: what
// the relay reads at once in each direction, and what the configuration lets
// a user choose among them; and the bounds of its keepalive.
#pragma once

#include <chrono>
#include <cstddef>

namespace pelmora {

// The two directions' units of copying, as a pair. Towards the browser:
// the most read from the VNC server at once; each read becomes one Binary
// message.
inline constexpr std::size_t RELAY_READ_SIZE = 4096;
// The most `relay_chunk_size` may allow. At 64 KiB a full 1920x1080 Raw frame
// is 127 messages, as many as websockify sends, and the browser's cost per
// message is lost in its cost per byte; a larger read would only let each busy
// relay hold more.
inline constexpr std::size_t MAX_RELAY_READ_SIZE = 64 * 1024;
// Towards the VNC server: the most of a browser's message taken in at once
// before it is written on. A message goes on piece by piece as its frames
// come in, never held whole.
inline constexpr std::size_t BROWSER_READ_SIZE = 64 * 1024;
// A browser's message that grows past this ends the relay (close code 1009).
inline constexpr std::size_t MAX_BROWSER_MESSAGE = 64 * 1024 * 1024;
// The bounds of `keepalive_seconds` when it is on: below 5 s the Pings would
// be a load of their own, and past an hour no proxy's idle timeout is left to
// beat.
inline constexpr std::chrono::seconds MIN_KEEPALIVE{5};
inline constexpr std::chrono::seconds MAX_KEEPALIVE{3600};

}  // namespace pelmora
