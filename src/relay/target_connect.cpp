// vnc_server_addr looked up and connected to (target_connect.hpp).
#include "relay/target_connect.hpp"

#include <algorithm>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/socket_options.hpp"
#include "net/use_tuple.hpp"
#include "platform/platform.hpp"

namespace pelmora {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Name lookups block; they run here so no worker thread waits on a resolver.
asio::thread_pool& blocking_pool()
{
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

std::string describe(const boost::system::error_code& ec)
{
    if (ec.category() == boost::system::system_category()) return platform::describe_os_error(ec);
    return ec.message();  // resolver errors carry no OS error number
}

struct Lookup {
    std::vector<tcp::endpoint> endpoints;
    std::string error;
};

Lookup resolve_now(const std::string& host, std::uint16_t port) noexcept
{
    Lookup lookup;
    try {
        // A synchronous lookup, in the resolver's order.
        tcp::resolver resolver(blocking_pool().get_executor());
        boost::system::error_code ec;
        auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::flags(), ec);
        if (ec) {
            lookup.error = describe(ec);
            return lookup;
        }
        for (const auto& entry : results) lookup.endpoints.push_back(entry.endpoint());
    } catch (const std::exception& error) {
        // Nothing may escape onto the blocking pool's thread: it would end the process.
        lookup.endpoints.clear();
        lookup.error = error.what();
    }
    return lookup;
}

// A lookup in flight for one host and port, shared by every relay that wants
// that name while it runs. The blocking pool's task makes it; the relays wait
// for it, each on its own worker. A relay whose browser leaves takes its place
// out at once and holds nothing of the lookup's; a lookup whose relays have
// all left before the pool got to it is not made. Answers are not kept past
// the lookup (getaddrinfo tells no time to live): the next relay after it
// asks again.
struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : done(executor, asio::steady_timer::time_point::max()) {}
    // Only the relay's own worker touches these: the pool hands the result
    // over by posting there.
    asio::steady_timer done;  // cancelled when `result` is set
    std::optional<Lookup> result;
};

struct Flight {
    std::string host;
    std::uint16_t port = 0;
    // Under flights_mutex:
    std::list<std::pair<asio::any_io_executor, std::weak_ptr<Waiter>>> waiters;
    bool finished = false;  // the waiters have been handed the result
};

using FlightKey = std::pair<std::string, std::uint16_t>;

// Held only to find, join, leave or end a flight, never across a lookup.
std::mutex flights_mutex;
std::map<FlightKey, std::shared_ptr<Flight>> flights;

void hand_over(const std::shared_ptr<Flight>& flight, const Lookup& lookup) noexcept
{
    decltype(Flight::waiters) waiters;
    {
        std::lock_guard lock(flights_mutex);
        auto it = flights.find({flight->host, flight->port});
        if (it != flights.end() && it->second == flight) flights.erase(it);
        flight->finished = true;
        waiters.swap(flight->waiters);
    }
    for (auto& [executor, weak] : waiters) {
        try {
            asio::post(executor, [weak = std::move(weak), lookup]() mutable {
                if (auto waiter = weak.lock()) {
                    waiter->result = std::move(lookup);
                    waiter->done.cancel();
                }
            });
        } catch (...) {
            // Out of memory for the hand-over: that relay waits on until its
            // browser leaves. Nothing may escape onto the pool's thread.
        }
    }
}

void make_lookup(const std::shared_ptr<Flight>& flight) noexcept
{
    {
        std::lock_guard lock(flights_mutex);
        if (flight->waiters.empty()) {
            // Every relay that wanted it has gone before it began.
            flights.erase({flight->host, flight->port});
            flight->finished = true;
            return;
        }
    }
    hand_over(flight, resolve_now(flight->host, flight->port));
}

// Looks up host:port, joining the lookup of that name already in flight if
// there is one; resumes on the caller's worker. Empty when the caller's wait
// was cancelled before the lookup ended.
asio::awaitable<std::optional<Lookup>> look_up(std::string host, std::uint16_t port)
{
    auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    std::shared_ptr<Flight> flight;
    decltype(Flight::waiters)::iterator place;
    bool start = false;
    {
        std::lock_guard lock(flights_mutex);
        auto& slot = flights[{host, port}];
        if (!slot) {
            slot = std::make_shared<Flight>();
            slot->host = std::move(host);
            slot->port = port;
            start = true;
        }
        flight = slot;
        place = flight->waiters.emplace(flight->waiters.end(), executor, waiter);
    }
    if (start) {
        try {
            asio::post(blocking_pool(), [flight]() noexcept { make_lookup(flight); });
        } catch (...) {
            std::lock_guard lock(flights_mutex);
            flights.erase({flight->host, flight->port});
            flight->finished = true;
            flight->waiters.clear();
            co_return Lookup{.endpoints = {}, .error = "out of memory"};
        }
    }
    // Ends either way with operation_aborted: by the pool's result, or by the
    // relay giving up.
    (void)co_await waiter->done.async_wait(use_tuple);
    if (!waiter->result) {
        std::lock_guard lock(flights_mutex);
        if (!flight->finished) flight->waiters.erase(place);
    }
    co_return std::move(waiter->result);
}

}  // namespace

asio::awaitable<std::variant<tcp::socket, std::string>> connect_to_target(SharedRelayTarget parsed)
{
    // Given up by the relay (its browser has left), an awaited operation ends
    // with operation_aborted like any other failure, instead of throwing out of
    // the next co_await.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await asio::this_coro::executor;
    if (!parsed->error.empty()) co_return std::string(parsed->error);

    std::vector<tcp::endpoint> endpoints;
    if (parsed->literal) {
        endpoints.push_back(*parsed->literal);
    } else {
        std::optional<Lookup> lookup = co_await look_up(parsed->host, parsed->port);
        if (!lookup) co_return describe(asio::error::operation_aborted);
        if (!lookup->error.empty()) co_return std::move(lookup->error);
        endpoints = std::move(lookup->endpoints);
    }
    if (endpoints.empty()) co_return std::string("could not resolve to any address");

    // One attempt per address, in order; the last attempt's error is the one
    // told. The socket is opened here, not by async_connect, which reports a
    // failed open (out of descriptors, no IPv6) as a cancellation and stops.
    boost::system::error_code last_error;
    for (const tcp::endpoint& endpoint : endpoints) {
        // Given up by the relay (its browser has left): no further address.
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) {
            co_return describe(asio::error::operation_aborted);
        }
        tcp::socket socket(executor);
        socket.open(endpoint.protocol(), last_error);
        if (last_error) continue;
        auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
        if (ec) {
            last_error = ec;
            continue;
        }
        set_connection_options(socket);
        co_return std::move(socket);
    }
    co_return describe(last_error);
}

}  // namespace pelmora
