// Open connections counted, memory given back when they are quiet (quiet_memory.hpp).
#include "process/quiet_memory.hpp"

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/use_tuple.hpp"
#include "platform/platform.hpp"

namespace pelmora {

namespace {

// Opened on the accepting thread, ended on the workers'; read by the timer.
// Only counts: nothing is ordered by them.
std::atomic<std::uint64_t> opened{0};
std::atomic<std::uint64_t> ended{0};

}  // namespace

OpenConnection::OpenConnection()
{
    opened.fetch_add(1, std::memory_order_relaxed);
}

OpenConnection::~OpenConnection()
{
    if (counted) ended.fetch_add(1, std::memory_order_relaxed);
}

OpenConnection::OpenConnection(OpenConnection&& other) noexcept : counted(other.counted)
{
    other.counted = false;
}

ConnectionCounts connection_counts()
{
    // Ended first: read the other way round, a connection that opens and
    // ends between the two reads would count as more ended than opened.
    std::uint64_t e = ended.load(std::memory_order_relaxed);
    return {opened.load(std::memory_order_relaxed), e};
}

bool memory_release_due(QuietLooks& looks, ConnectionCounts now)
{
    const bool some_ended = now.ended != looks.ended_at_last_release;
    const bool none_open = now.opened == now.ended;
    const bool unchanged = now.opened == looks.last_look.opened && now.ended == looks.last_look.ended;
    looks.last_look = now;
    if (!some_ended || !(none_open || unchanged)) return false;
    looks.ended_at_last_release = now.ended;
    return true;
}

boost::asio::awaitable<void> give_back_memory_when_quiet()
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    QuietLooks looks;
    for (;;) {
        timer.expires_after(QUIET_LOOK_INTERVAL);
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;
        if (memory_release_due(looks, connection_counts())) platform::release_free_memory();
    }
}

}  // namespace pelmora
