// A peer as a slow browser is: it reads a few KB/s while it keeps sending a
// few bytes every 100 ms (its pointer moves).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "harness.hpp"

namespace pelmora::test {

struct SlowRead {
    std::string bytes;
    std::optional<std::chrono::steady_clock::time_point> ended_at;  // end of stream or reset; unset: never
};

// `rate` bytes a second from the connection, a tenth of it every 100 ms,
// until its end or `deadline`.
SlowRead read_slowly(Connection& connection, std::size_t rate, std::chrono::steady_clock::time_point deadline);

// Sends a message every 100 ms from a thread of its own until a send fails
// or 60 s have passed; joined on destruction. `nth` makes the n-th message
// (from 0), so that what arrives can be checked as one stream; a message the
// socket takes only part of is finished before the next one.
struct Chatter {
    int fd;
    std::function<std::string(std::uint64_t)> nth;
    std::optional<std::chrono::steady_clock::time_point> failed_at;  // written by the thread, read after join
    std::jthread thread;

    Chatter(Connection& connection, std::function<std::string(std::uint64_t)> nth_message);
    // The same bytes every time.
    Chatter(Connection& connection, std::string every_100ms);
    void join() { thread.join(); }
};

}  // namespace pelmora::test
