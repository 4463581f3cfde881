// Scenario 11, pelmora's memory after a burst (scenario_memory.hpp).
#include "scenario_memory.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/write.hpp>

#include "crowd.hpp"
#include "processes.hpp"
#include "relays.hpp"
#include "static_load.hpp"

namespace bench {

namespace {

// How long after a load has ended its memory should be back.
constexpr auto SETTLE = std::chrono::seconds(10);
// Just under pelmora's largest request head, in its most lines.
constexpr std::size_t HEAD_BYTES = 411'000;
constexpr std::size_t HEAD_LINES = 99;

double rss_now(pid_t pid)
{
    return static_cast<double>(rss_kib(pid));
}

// A fresh pelmora in front of a fresh echo server, its RSS once it is idle.
Relay start_fresh(Rig& rig, const std::string& part, double& start_kib)
{
    auto& server = rig.new_server();
    server.expect(ServerMode::echo);
    Relay relay = start_pelmora(rig.pelmora, rig.opt.workdir + "/pelmora-memory-" + part, server.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    start_kib = rss_now(relay.pid);
    return relay;
}

double settled(pid_t pid)
{
    std::this_thread::sleep_for(SETTLE);
    return rss_now(pid);
}

std::string mib(double kib)
{
    return fmt(kib / 1024, 1) + " MiB";
}

void burst(Rig& rig, MemoryRun& run)
{
    const Options& opt = rig.opt;
    Relay pel = start_fresh(rig, "burst", run.burst_start);
    std::string dir = opt.workdir + "/memory-wrk";
    std::filesystem::create_directories(dir);
    auto load = run_wrk(opt.wrk, dir, pel.port, "/", opt.memory_connections, opt.memory_burst_seconds, pel.pid,
                     /*new_connection_each=*/true);
    run.burst_peak = static_cast<double>(load.peak_rss_kib);
    run.burst_requests_per_s = load.requests_per_s;
    run.burst_after = settled(pel.pid);
    stop(pel.pid);
    log("  memory burst: " + fmt(load.requests_per_s) + " req/s, a connection each, " + std::to_string(opt.memory_connections) +
        " at a time for " + std::to_string(opt.memory_burst_seconds) + " s; RSS " + mib(run.burst_start) +
        " at the start, " + mib(run.burst_peak) + " at the peak, " + mib(run.burst_after) + " 10 s after" +
        (load.problems.empty() ? "" : " (" + load.problems + ")"));
}

void relays(Rig& rig, MemoryRun& run)
{
    Relay pel = start_fresh(rig, "relays", run.relays_start);
    Crowd<PlainWsLink> crowd;
    open_crowd(rig, pel.port, rig.opt.memory_relays, crowd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.relays = static_cast<int>(crowd.links.size());
    run.relays_open = rss_now(pel.pid);
    close_crowd(rig, crowd);
    run.relays_after = settled(pel.pid);
    stop(pel.pid);
    log("  memory relays: " + std::to_string(run.relays) + " opened, " + crowd.failure_text() + "; RSS " +
        mib(run.relays_start) + " at the start, " + mib(run.relays_open) + " with them open, " +
        mib(run.relays_after) + " 10 s after they closed");
}

std::string unfinished_head()
{
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::size_t line = (HEAD_BYTES - head.size()) / HEAD_LINES;
    for (std::size_t i = 0; i < HEAD_LINES; ++i) {
        std::string name = "X-Pad-" + std::to_string(i) + ": ";
        head += name + std::string(line - name.size() - 2, 'a') + "\r\n";
    }
    return head;  // no empty line: the head never ends
}

// The heads' connections, touched on the client's thread only.
struct HeldHeads {
    std::vector<tcp::socket> sockets;
    int pending = 0;
    int failures = 0;
    std::promise<void> sent;
};

asio::awaitable<void> send_head(tcp::endpoint at, std::shared_ptr<const std::string> head,
                                std::shared_ptr<HeldHeads> held)
{
    try {
        tcp::socket socket = co_await connect_to(at);
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*head), use_tuple);
        if (ec)
            ++held->failures;
        else
            held->sockets.push_back(std::move(socket));
    } catch (const std::exception&) {
        ++held->failures;
    }
    if (--held->pending == 0) held->sent.set_value();
}

void heads(Rig& rig, MemoryRun& run)
{
    Relay pel = start_fresh(rig, "heads", run.heads_start);
    auto head = std::make_shared<const std::string>(unfinished_head());
    auto held = std::make_shared<HeldHeads>();
    held->pending = rig.opt.memory_heads;
    auto sent = held->sent.get_future();
    run_plain_on(rig.client, [&] {
        for (int i = 0; i < rig.opt.memory_heads; ++i)
            asio::co_spawn(rig.client.ctx, send_head(loopback(pel.port), head, held), asio::detached);
    });
    // The peak, until all is sent and pelmora has had time to read it.
    run.heads_held = run.heads_start;
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (sent.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready && Clock::now() < give_up)
        run.heads_held = std::max(run.heads_held, rss_now(pel.pid));
    for (auto end = Clock::now() + std::chrono::seconds(2); Clock::now() < end;) {
        run.heads_held = std::max(run.heads_held, rss_now(pel.pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int failures = 0;
    run_plain_on(rig.client, [&] {
        run.heads = static_cast<int>(held->sockets.size());
        failures = held->failures;
        std::vector<tcp::socket>().swap(held->sockets);
    });
    run.heads_after = settled(pel.pid);
    stop(pel.pid);
    log("  memory heads: " + std::to_string(run.heads) + " of " + std::to_string(HEAD_BYTES) + " bytes held open, " +
        std::to_string(failures) + " failed; RSS " + mib(run.heads_start) + " at the start, " + mib(run.heads_held) +
        " at the peak while held, " + mib(run.heads_after) + " 10 s after they closed");
}

}  // namespace

ByLane<MemoryRun> memory_once(Rig& rig)
{
    if (rig.opt.pelmora.empty()) return {};
    MemoryRun run;
    heads(rig, run);
    burst(rig, run);
    relays(rig, run);
    return {{"pelmora", {run}}};
}

}  // namespace bench
