// The set-up every relay scenario runs on: the client, the fake VNC servers
// and the forwarders each on a thread of their own (as the browser, the VNC
// server and the relay would be separate processes), and the lanes, each a
// way from the client to a fake server of its own:
//   direct       nothing between;
//   fwd          the bare 4 KiB forwarder, Nagle on;
//   fwd-nodelay  the same with TCP_NODELAY on both sockets;
//   pelmora      pelmora's /websockify;
//   websockify   Debian's websockify, default options.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "clients.hpp"
#include "common.hpp"
#include "fake_server.hpp"
#include "forwarder.hpp"
#include "options.hpp"
#include "processes.hpp"
#include "relays.hpp"

namespace bench {

struct Loop {
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
    std::thread thread;

    void start()
    {
        thread = std::thread([this] { ctx.run(); });
    }
    void finish()
    {
        work.reset();
        ctx.stop();
        if (thread.joinable()) thread.join();
    }
};

template <class T>
T run_on(Loop& loop, asio::awaitable<T> a)
{
    return asio::co_spawn(loop.ctx, std::move(a), asio::use_future).get();
}

template <class F>
void run_plain_on(Loop& loop, F f)
{
    std::promise<void> done;
    asio::post(loop.ctx, [&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

struct Lane {
    std::string name;
    Path path;
    FakeServer* server = nullptr;
    std::function<double()> cpu;  // CPU seconds of whatever stands between client and server
};

struct Rig {
    Options opt;
    PelmoraLaunch pelmora;
    Loop client, servers, forwarders;
    std::deque<std::unique_ptr<FakeServer>> fake_servers;
    std::unique_ptr<Forwarder> fwd, fwd_nodelay;
    std::vector<Relay> relays;  // the long-lived ones, stopped at the end
    std::map<std::string, Lane> lanes;

    FakeServer& new_server();
    double client_cpu() { return thread_cpu_seconds(client.thread); }
    // Waits until the lane's fake server has seen its connection end.
    void wait_idle(const Lane& lane);
    // The lanes that are there and asked for, in this order; the
    // TCP_NODELAY forwarder only where `with_fwd_nodelay`.
    std::vector<std::string> relay_lanes(bool with_fwd_nodelay) const;
};

// Starts the threads, the fake servers, the forwarders and the long-lived relays.
void start_rig(Rig& rig);
// Stops the long-lived relays; the rig's own threads keep running.
void stop_relays(Rig& rig);
void finish_rig(Rig& rig);

}  // namespace bench
