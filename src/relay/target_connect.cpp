// vnc_server_addr looked up and connected to (target_connect.hpp).
#include "relay/target_connect.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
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

asio::awaitable<Lookup> look_up(std::string host, std::uint16_t port)
{
    // Runs on the blocking pool: a synchronous lookup, in the resolver's order.
    tcp::resolver resolver(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::flags(), ec);
    Lookup lookup;
    if (ec) {
        lookup.error = describe(ec);
        co_return lookup;
    }
    for (const auto& entry : results) lookup.endpoints.push_back(entry.endpoint());
    co_return lookup;
}

}  // namespace

asio::awaitable<std::variant<tcp::socket, std::string>> connect_to_target(SharedRelayTarget parsed)
{
    auto executor = co_await asio::this_coro::executor;
    if (!parsed->error.empty()) co_return std::string(parsed->error);

    std::vector<tcp::endpoint> endpoints;
    if (parsed->literal) {
        endpoints.push_back(*parsed->literal);
    } else {
        // Resumes on this relay's own worker afterwards.
        Lookup lookup = co_await asio::co_spawn(blocking_pool(), look_up(parsed->host, parsed->port),
                                                asio::use_awaitable);
        if (!lookup.error.empty()) co_return std::move(lookup.error);
        endpoints = std::move(lookup.endpoints);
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
