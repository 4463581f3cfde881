// The relay's units of copying and its bound on a browser's message: what
// the relay reads at once in each direction, and what the configuration lets
// a user choose among them.
#pragma once

#include <cstddef>

namespace pelmora {

// The two directions' units of copying, as a pair. Towards the browser:
// the most read from the VNC server at once; each read becomes one Binary
// message.
inline constexpr std::size_t RELAY_CHUNK_SIZE = 4096;
// The most `relay_chunk_size` may allow. At 64 KiB a full 1920x1080 Raw frame
// is 127 messages, as many as websockify sends, and the browser's cost per
// message is lost in its cost per byte; a larger read would only let each busy
// relay hold more.
inline constexpr std::size_t MAX_RELAY_CHUNK_SIZE = 64 * 1024;
// Towards the VNC server: the most of a browser's message taken in at once
// before it is written on. A message goes on piece by piece as its frames
// come in, never held whole.
inline constexpr std::size_t BROWSER_PIECE_SIZE = 64 * 1024;
// A browser's message that grows past this ends the relay (close code 1009).
inline constexpr std::size_t MAX_BROWSER_MESSAGE = 64 * 1024 * 1024;

}  // namespace pelmora
