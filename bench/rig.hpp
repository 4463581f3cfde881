// The set-up every relay scenario runs on: the client, the fake VNC servers
// and the forwarders each on a thread of their own (as the browser, the VNC
// server and the relay would be separate processes), and the lanes, each a
// way from the client to a fake server of its own. A rig is on loopback, or
// on one link of the LAN lane: the client's thread in the client's network,
// everything else in the server's, where the relays reach their fake servers
// on 127.0.0.1 as they would a VNC server on their own machine. The lanes:
//   direct       nothing between;
//   fwd          the bare 4 KiB forwarder, Nagle on;
//   fwd-nodelay  the same with TCP_NODELAY on both sockets;
//   pelmora      pelmora's /websockify;
//   pelmora-N    the same with relay_chunk_size = N (--chunk-lane N), beside it;
//   websockify   Debian's websockify, default options;
//   pelmora-tls, pelmora-N-tls, websockify-tls
//                the same over TLS (pelmora with https = true,
//                websockify with --cert and --key on pelmora's certificate).
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include "clients.hpp"
#include "common.hpp"
#include "fake_server.hpp"
#include "forwarder.hpp"
#include "lan.hpp"
#include "options.hpp"
#include "processes.hpp"
#include "relays.hpp"

namespace bench {

struct Loop {
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
    std::thread thread;
    pid_t tid = 0;

    // In network namespace `netns` (empty: the tool's own); throws when the
    // thread cannot enter it.
    void start(const std::string& netns = "")
    {
        std::promise<void> ready;
        auto entered = ready.get_future();
        thread = std::thread([this, netns, &ready] {
            try {
                if (!netns.empty()) enter_netns(netns);
                tid = gettid();
                ready.set_value();
            } catch (...) {
                ready.set_exception(std::current_exception());
                return;
            }
            ctx.run();
        });
        try {
            entered.get();
        } catch (...) {
            thread.join();
            throw;
        }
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
    // The scheduler's account of the threads that stand between, where they
    // can be read (not websockify's, forked per connection and gone after it).
    std::function<SchedStat()> sched = [] { return SchedStat{}; };
};

struct Rig {
    Options opt;
    std::string name = "loopback";
    std::optional<LanLink> link;                                      // the LAN link, or none on loopback
    std::string client_ns, server_ns;                                 // empty: the tool's own network
    asio::ip::address_v4 address = asio::ip::address_v4::loopback();  // where the client finds the rest
    PelmoraLaunch pelmora;
    Loop client, servers, forwarders;
    std::deque<std::unique_ptr<FakeServer>> fake_servers;
    std::unique_ptr<Forwarder> fwd, fwd_nodelay;
    std::vector<Relay> relays;  // the long-lived ones, stopped at the end
    std::map<std::string, Lane> lanes;

    bool lan() const { return link.has_value(); }
    // What servers, forwarders and relays listen on: loopback, or every
    // address of the server's network (which holds nothing else).
    asio::ip::address_v4 listen_address() const;
    tcp::endpoint at(std::uint16_t port) const { return {address, port}; }
    // A fake server in the server's network.
    FakeServer& new_server();
    double client_cpu() { return thread_cpu_seconds(client.thread); }
    // Waits until the lane's fake server has seen its connection end.
    void wait_idle(const Lane& lane);
    // The lanes that are there and asked for, in this order; the
    // TCP_NODELAY forwarder only where `with_fwd_nodelay`, the TLS lanes
    // only where `with_tls`.
    std::vector<std::string> relay_lanes(bool with_fwd_nodelay, bool with_tls = false) const;
    // The TLS lanes and what they are read beside: direct, and both relays
    // over TCP.
    std::vector<std::string> tls_lanes() const;
    // The bytes that the down and up scenarios move: --bytes on loopback,
    // --lan-seconds at the link's rate on a LAN link.
    std::uint64_t stream_bytes() const;
};

// Starts the threads, the fake servers, the forwarders and the long-lived
// relays, in the rig's networks.
void start_rig(Rig& rig);
// Stops the long-lived relays; the rig's own threads keep running.
void stop_relays(Rig& rig);
void finish_rig(Rig& rig);

}  // namespace bench
