// Lines that workers want on the console while the service runs (a relay's
// connect failure, an internal error). A console can stop taking writes: a
// terminal paused with Ctrl+S, a Windows console in selection mode, a pipe
// that nobody reads. One thread of its own writes the lines, so a worker never
// waits for the console; when it falls 1,000 lines behind, newer lines are
// dropped rather than held.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform.hpp"

namespace pelmora {

inline constexpr std::size_t CONSOLE_QUEUE_LIMIT = 1000;

// Queues `line` (without its line feed) for the writer thread, which starts on
// first use. Never blocks on the console; returns false when the line was
// dropped because the queue was full.
bool post_console_line(std::string line, platform::StandardStream stream = platform::StandardStream::out);

}  // namespace pelmora
