// Scenario 5, many relays at once (scenario_many.hpp).
#include "scenario_many.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "crowd.hpp"
#include "processes.hpp"

namespace bench {

namespace {

// The tool holds two descriptors per relay (client end, server end), and so
// does a relay program, which inherits the tool's limit; the forwarder lane
// keeps all four in the tool.
int fitting(int n, int per_relay, std::uint64_t open_file_limit)
{
    auto room = static_cast<std::int64_t>(open_file_limit) - 100;
    return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(n, room / per_relay)));
}

// A relay program of its own (pelmora or websockify) in front of a fresh echo
// server, `memory` and `cpu` read off its process.
template <class Start, class Memory, class Cpu>
CrowdRun crowd_through_relay(Rig& rig, const std::string& name, int n, Start start, Memory memory, Cpu cpu)
{
    auto& server = rig.new_server();
    server.expect(ServerMode::echo);
    Relay relay = start(server.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long mem0 = memory(relay.pid);
    double cpu0 = cpu(relay.pid), cl0 = rig.client_cpu();
    long overflows0 = listen_overflows();
    Crowd<PlainWsLink> crowd;
    double s = open_crowd(rig, relay.port, n, crowd);
    long overflows = listen_overflows() - overflows0;
    double cpu_us = (cpu(relay.pid) - cpu0) * 1e6 / n, client_us = (rig.client_cpu() - cl0) * 1e6 / n;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long mem1 = memory(relay.pid);
    std::size_t open_at_server = server.open_connections();
    close_crowd(rig, crowd);
    stop(relay.pid);
    CrowdRun run{n, n / s, static_cast<double>(mem1 - mem0) / n, percentile(crowd.open_ms, 0.99), cpu_us};
    log("  many " + std::to_string(n) + " " + name + ": opened in " + fmt(s, 3) + " s (" + fmt(run.per_s) +
        "/s), memory " + std::to_string(mem0) + " -> " + std::to_string(mem1) + " KiB = " + fmt(run.kib_per_relay, 1) +
        " KiB per relay, " + std::to_string(open_at_server) + " open at the VNC end, " + crowd.failure_text() +
        "; CPU per open: " + name + " " + fmt(cpu_us) + " µs, client " + fmt(client_us) +
        " µs; time to open one: p50 " + fmt(percentile(crowd.open_ms, 0.5), 1) + " ms, p99 " + fmt(run.open_p99_ms, 1) +
        " ms, max " + fmt(percentile(crowd.open_ms, 1.0), 1) +
        " ms; listen queue overflows on the machine: " + std::to_string(overflows));
    wait_for([&] { return server.open_connections() == 0; }, std::chrono::milliseconds(5000));
    return run;
}

}  // namespace

ByLane<CrowdRun> many_once(Rig& rig, int asked, std::uint64_t open_file_limit)
{
    const Options& opt = rig.opt;
    std::string tag = "many" + std::to_string(asked);
    ByLane<CrowdRun> result;
    if (rig.lanes.count("pelmora")) {
        result["pelmora"].push_back(crowd_through_relay(
            rig, "pelmora", fitting(asked, 2, open_file_limit),
            [&](std::uint16_t vnc_port) {
                return start_pelmora(rig.pelmora, opt.workdir + "/pelmora-" + tag, vnc_port);
            },
            rss_kib, process_cpu_seconds));
    }
    // websockify forks a Python process per connection: a crowd of its own
    // size, once, beside the smallest crowd of the others.
    bool smallest = asked == *std::min_element(opt.many.begin(), opt.many.end());
    if (rig.lanes.count("websockify") && smallest && opt.websockify_many > 0) {
        result["websockify"].push_back(crowd_through_relay(
            rig, "websockify", fitting(std::min(asked, opt.websockify_many), 2, open_file_limit),
            [&](std::uint16_t vnc_port) {
                return start_websockify(opt.websockify, opt.workdir + "/websockify-" + tag, vnc_port);
            },
            tree_pss_kib, process_tree_cpu_seconds));
    }
    {
        int n = fitting(asked, 4, open_file_limit);
        const Lane& lane = rig.lanes.at("fwd");
        lane.server->expect(ServerMode::echo);
        Crowd<RawLink> crowd;
        double s = open_crowd(rig, lane.path.at.port(), n, crowd);
        close_crowd(rig, crowd);
        CrowdRun run;
        run.opened = n;
        run.per_s = n / s;
        run.open_p99_ms = percentile(crowd.open_ms, 0.99);
        result["fwd"].push_back(run);
        log("  many " + std::to_string(n) + " fwd: opened in " + fmt(s, 3) + " s (" + fmt(run.per_s) + "/s), p99 " +
            fmt(run.open_p99_ms, 1) + " ms to open one, " + crowd.failure_text());
        rig.wait_idle(lane);
    }
    return result;
}

}  // namespace bench
