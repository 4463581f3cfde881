// A crowd of links opened at once to one port, at most --many-window
// handshakes in flight, each counted open after one 16-byte round trip, and
// closed again together: the many and memory scenarios' relays.
#pragma once

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "rig.hpp"

namespace bench {

template <class Link>
struct Crowd {
    std::vector<Link> links;
    std::vector<double> open_ms;  // connect + handshake + first round trip, each relay
    int next = 0;
    int failures = 0;
    std::string first_error;

    std::string failure_text() const
    {
        return std::to_string(failures) + " failed" + (failures ? " (first: " + first_error + ")" : std::string());
    }
};

template <class Link>
asio::awaitable<Link> open_link(std::uint16_t port)
{
    if constexpr (std::is_same_v<Link, RawLink>)
        co_return co_await open_raw(loopback(port));
    else
        co_return co_await open_ws<Link>(loopback(port));
}

template <class Link>
asio::awaitable<void> open_worker(std::uint16_t port, int n, Crowd<Link>& crowd)
{
    while (crowd.next < n) {
        ++crowd.next;
        try {
            auto t0 = Clock::now();
            Link link = co_await open_link<Link>(port);
            co_await round_trip(link);
            crowd.open_ms.push_back(seconds_between(t0, Clock::now()) * 1000.0);
            crowd.links.push_back(std::move(link));
        } catch (const std::exception& e) {
            if (crowd.failures++ == 0) crowd.first_error = e.what();
        }
    }
}

// Opens n links, at most `window` handshakes in flight; seconds taken.
template <class Link>
double open_crowd(Rig& rig, std::uint16_t port, int n, Crowd<Link>& crowd)
{
    std::promise<void> done;
    auto finished = done.get_future();
    int workers = std::max(1, std::min(rig.opt.many_window, n));
    auto remaining = std::make_shared<int>(workers);  // touched on the client thread only
    auto t0 = Clock::now();
    for (int w = 0; w < workers; ++w)
        asio::co_spawn(rig.client.ctx, open_worker<Link>(port, n, crowd), [remaining, &done](std::exception_ptr) {
            if (--*remaining == 0) done.set_value();
        });
    finished.wait();
    return seconds_between(t0, Clock::now());
}

template <class Link>
void close_crowd(Rig& rig, Crowd<Link>& crowd)
{
    run_plain_on(rig.client, [&] { std::vector<Link>().swap(crowd.links); });
}

}  // namespace bench
