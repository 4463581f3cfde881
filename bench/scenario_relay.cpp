#include "scenario_relay.hpp"

#include <chrono>
#include <future>


namespace bench {

DownRun down_once(Rig& rig, const Lane& lane)
{
    const Options& opt = rig.opt;
    lane.server->expect(ServerMode::source, opt.bytes);
    double cpu0 = lane.cpu(), cl0 = rig.client_cpu();
    auto r = run_on(rig.client, over(lane.path, [](auto& l, std::uint64_t b) { return down(l, b); }, opt.bytes));
    double cpu1 = lane.cpu(), cl1 = rig.client_cpu();
    double gib = static_cast<double>(r.bytes) / GiB;
    DownRun run{static_cast<double>(r.bytes) / 1e6 / r.seconds, static_cast<double>(r.messages) / r.seconds,
                (cpu1 - cpu0) / gib};
    log("  down " + lane.name + ": " + fmt(run.mbps) + " MB/s, " + fmt(run.messages_per_s) +
        " reads or messages/s, relay CPU " + fmt(run.cpu_s_per_gib, 2) + " s/GiB, client CPU " +
        fmt((cl1 - cl0) / gib, 2) + " s/GiB");
    rig.wait_idle(lane);
    return run;
}

UpRun up_once(Rig& rig, const Lane& lane)
{
    const Options& opt = rig.opt;
    lane.server->expect(ServerMode::sink, opt.bytes);
    double cpu0 = lane.cpu(), cl0 = rig.client_cpu();
    auto r = run_on(rig.client, over(lane.path, [](auto& l, std::uint64_t b, std::size_t m) { return up(l, b, m); },
                                     opt.bytes, opt.up_message));
    double cpu1 = lane.cpu(), cl1 = rig.client_cpu();
    double gib = static_cast<double>(r.bytes) / GiB;
    UpRun run{static_cast<double>(r.bytes) / 1e6 / r.seconds, (cpu1 - cpu0) / gib};
    log("  up " + lane.name + ": " + fmt(run.mbps) + " MB/s, relay CPU " + fmt(run.cpu_s_per_gib, 2) +
        " s/GiB, client CPU " + fmt((cl1 - cl0) / gib, 2) + " s/GiB");
    rig.wait_idle(lane);
    return run;
}

Quantiles rtt_once(Rig& rig, const Lane& lane)
{
    lane.server->expect(ServerMode::echo);
    auto us = run_on(rig.client, over(lane.path, [](auto& l, int n, std::size_t s) { return ping_pong(l, n, s); },
                                      rig.opt.rtt_rounds, std::size_t{16}));
    Quantiles q = quantiles_of(us);
    log("  rtt " + lane.name + ": p50 " + fmt(q.p50, 1) + " µs, p99 " + fmt(q.p99, 1) + " µs, max " + fmt(q.max, 1) +
        " µs");
    rig.wait_idle(lane);
    return q;
}

std::map<std::string, Quantiles> paced_once(Rig& rig, const std::vector<std::string>& names)
{
    const Options& opt = rig.opt;
    auto interval = std::chrono::microseconds(opt.paced_interval_us);
    int count = static_cast<int>(opt.paced_seconds * 1e6 / opt.paced_interval_us) / 4 * 4;
    std::vector<std::future<std::vector<double>>> runs;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Lane& lane = rig.lanes.at(names[i]);
        lane.server->expect(ServerMode::paced);
        lane.server->take_input_delays_us();
        auto phase = std::chrono::milliseconds(50) + interval * static_cast<int>(i) / static_cast<int>(names.size());
        runs.push_back(asio::co_spawn(
            rig.client.ctx,
            over(lane.path, [](auto& l, Clock::duration iv, int n, Clock::duration ph) { return paced(l, iv, n, ph); },
                 Clock::duration(interval), count, Clock::duration(phase)),
            asio::use_future));
    }
    std::map<std::string, Quantiles> result;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Lane& lane = rig.lanes.at(names[i]);
        auto answers = runs[i].get();
        rig.wait_idle(lane);
        auto delays = lane.server->take_input_delays_us();
        if (static_cast<int>(delays.size()) != count)
            log("  warning: " + lane.name + " delivered " + std::to_string(delays.size()) + " of " +
                std::to_string(count) + " input records");
        std::vector<double> ms;
        for (double d : delays) ms.push_back(d / 1000.0);
        Quantiles q = quantiles_of(ms);
        result[lane.name] = q;
        log("  paced " + lane.name + ": input p50 " + fmt(q.p50, 3) + " ms, p99 " + fmt(q.p99, 3) + " ms, max " +
            fmt(q.max, 3) + " ms; answer round trip p99 " + fmt(percentile(answers, 0.99) / 1000.0, 3) + " ms");
    }
    return result;
}

}  // namespace bench
