// vnc_server_addr looked up and connected to (target_connect.hpp).
#include "relay/target_connect.hpp"

#include <algorithm>
#include <exception>
#include <thread>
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

// A lookup in flight, shared by the relay that waits for it and the blocking
// pool's task that makes it. A relay whose browser leaves stops waiting at
// once; the lookup goes on to its end on the pool and its result is dropped
// with the last owner. Only the relay's own worker touches `done` and
// `result`: the pool hands its result over by posting there.
struct PendingLookup {
    explicit PendingLookup(const asio::any_io_executor& executor)
        : done(executor, asio::steady_timer::time_point::max())
    {
    }
    asio::steady_timer done;  // cancelled when `result` is set
    std::optional<Lookup> result;
};

// Looks up host:port on the blocking pool; resumes on the caller's worker.
// Empty when the caller's wait was cancelled before the lookup ended.
asio::awaitable<std::optional<Lookup>> look_up(std::string host, std::uint16_t port)
{
    auto executor = co_await asio::this_coro::executor;
    auto pending = std::make_shared<PendingLookup>(executor);
    asio::post(blocking_pool(), [host = std::move(host), port, executor, pending]() mutable noexcept {
        try {
            asio::post(executor, [pending = std::move(pending), lookup = resolve_now(host, port)]() mutable {
                pending->result = std::move(lookup);
                pending->done.cancel();
            });
        } catch (...) {
            // Out of memory for the hand-over: the relay waits on until its
            // browser leaves. Nothing may escape onto the pool's thread.
        }
    });
    // Ends either way with operation_aborted: by the pool's result, or by the
    // relay giving up.
    (void)co_await pending->done.async_wait(use_tuple);
    co_return std::move(pending->result);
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
