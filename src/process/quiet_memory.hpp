// The connections open at any moment, counted, and the memory they freed
// given back to the system once the service has gone quiet again. After a
// burst of connections or relays the allocator keeps the freed memory for the
// life of the process (glibc: some 35 MB after 2,000 relays); asking for it
// back costs a walk through the allocator's free lists, so it is asked once
// per quiet spell, never while connections come and go. Counting costs each
// connection one atomic operation when it opens and one when it ends, and
// nothing per request or relayed message; the look at the counts is the main
// thread's, on a timer, so no worker ever waits for it.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace pelmora {

// Held by a connection's task from its accept to its end, the relay it may
// become included: counted open while it lives, ended when it goes. Moved
// along, it counts once.
struct OpenConnection {
    bool counted = true;

    OpenConnection();
    ~OpenConnection();
    OpenConnection(OpenConnection&& other) noexcept;
    OpenConnection& operator=(OpenConnection&&) = delete;
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
};

// Connections opened and ended since the program started.
struct ConnectionCounts {
    std::uint64_t opened = 0;
    std::uint64_t ended = 0;
};

ConnectionCounts connection_counts();

// What the timer remembers from one look at the counts to the next.
struct QuietLooks {
    ConnectionCounts last_look;
    std::uint64_t ended_at_last_release = 0;
};

// At each look: whether now is the time to give memory back. It is once
// connections have ended since the last time, and either none is open or
// none has opened or ended since the look before (a relay that stays open
// for hours keeps nothing back). Updates `looks` for the next look.
bool memory_release_due(QuietLooks& looks, ConnectionCounts now);

// How often the counts are looked at: the memory of a burst is back within
// two of these of its last connection's end.
inline constexpr std::chrono::seconds QUIET_LOOK_INTERVAL{2};

// Looks at the counts every QUIET_LOOK_INTERVAL, for ever, and gives memory
// back (platform::release_free_memory) when it is due.
boost::asio::awaitable<void> give_back_memory_when_quiet();

}  // namespace pelmora
