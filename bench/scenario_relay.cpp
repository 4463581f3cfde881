// Scenarios 1 to 4 and 8, one link per lane (scenario_relay.hpp).
#include "scenario_relay.hpp"

#include <chrono>
#include <future>

#include "plot_data.hpp"

namespace bench {

namespace {

// ", 0.941 of the link" on a LAN link: MB/s against the link's rate.
std::string of_link(const Rig& rig, double mbps)
{
    // On a LAN link this divides the rate by the link's bytes per second. For example, 117.6 MB/s
    // on a link of 125,000,000 bytes/s gives 0.941. On loopback it returns the empty string.
    return rig.lan() ? ", " + fmt(mbps * 1e6 / rig.link->bytes_per_s(), 3) + " of the link" : "";
}

// The records the lane's server got: checked against the count sent, kept in
// --records-file when asked for, and given as delays in ms.
std::vector<double> take_records(const Rig& rig, const Lane& lane, const std::string& scenario, int count)
{
    auto records = lane.server->take_input_records();
    // A short or long delivery is only warned about; the records that did arrive are still used.
    if (static_cast<int>(records.size()) != count)
        log("  warning: " + lane.name + " delivered " + std::to_string(records.size()) + " of " +
            std::to_string(count) + " input records");
    if (!rig.opt.records_file.empty()) append_records(rig.opt.records_file, scenario, rig.name, lane.name, records);
    std::vector<double> ms;
    // Both stamps are in ns from the same clock, so 250,000 ns becomes 0.25 ms.
    for (const auto& r : records) ms.push_back(static_cast<double>(r.arrived_ns - r.sent_ns) / 1e6);
    return ms;
}

}  // namespace

DownRun down_once(Rig& rig, const Lane& lane)
{
    std::uint64_t bytes = rig.stream_bytes();
    // The server must be in source mode with the byte count before the client starts reading.
    lane.server->expect(ServerMode::source, bytes);
    // Relay and client CPU are read around the transfer and divided by the GiB moved, to give CPU
    // seconds per GiB.
    double cpu0 = lane.cpu(), cl0 = rig.client_cpu();
    auto r = run_on(rig.client, over(
                                    lane.path, [](auto& l, std::uint64_t b) { return down(l, b); }, bytes));
    double cpu1 = lane.cpu(), cl1 = rig.client_cpu();
    double gib = static_cast<double>(r.bytes) / GiB;
    DownRun run{static_cast<double>(r.bytes) / 1e6 / r.seconds, static_cast<double>(r.messages) / r.seconds,
                (cpu1 - cpu0) / gib};
    std::string tls;
    if (lane.path.tls) {
        // This ratio tells how many TLS records each message took.
        run.tls_records_per_message = static_cast<double>(r.tls_records) / static_cast<double>(r.messages);
        run.tls_cipher = r.tls_cipher;
        tls = ", " + fmt(run.tls_records_per_message, 2) + " TLS records per message, " + r.tls_cipher;
    }
    log("  down " + lane.name + ": " + fmt(run.mbps) + " MB/s" + of_link(rig, run.mbps) + ", " +
        fmt(run.messages_per_s) + " reads or messages/s, relay CPU " + fmt(run.cpu_s_per_gib, 2) +
        " s/GiB, client CPU " + fmt((cl1 - cl0) / gib, 2) + " s/GiB" + tls);
    // The relay is left idle before the next measurement starts on this lane.
    rig.wait_idle(lane);
    return run;
}

UpRun up_once(Rig& rig, const Lane& lane)
{
    std::uint64_t bytes = rig.stream_bytes();
    // The server sinks the same byte count the client sends, in messages of --up-message bytes.
    lane.server->expect(ServerMode::sink, bytes);
    double cpu0 = lane.cpu(), cl0 = rig.client_cpu();
    auto r = run_on(rig.client, over(
                                    lane.path, [](auto& l, std::uint64_t b, std::size_t m) { return up(l, b, m); },
                                    bytes, rig.opt.up_message));
    double cpu1 = lane.cpu(), cl1 = rig.client_cpu();
    double gib = static_cast<double>(r.bytes) / GiB;
    UpRun run{static_cast<double>(r.bytes) / 1e6 / r.seconds, (cpu1 - cpu0) / gib};
    log("  up " + lane.name + ": " + fmt(run.mbps) + " MB/s" + of_link(rig, run.mbps) + ", relay CPU " +
        fmt(run.cpu_s_per_gib, 2) + " s/GiB, client CPU " + fmt((cl1 - cl0) / gib, 2) + " s/GiB");
    rig.wait_idle(lane);
    return run;
}

Quantiles rtt_once(Rig& rig, const Lane& lane)
{
    lane.server->expect(ServerMode::echo);
    auto us = run_on(rig.client, over(
                                     lane.path, [](auto& l, int n, std::size_t s) { return ping_pong(l, n, s); },
                                     rig.opt.rtt_rounds, std::size_t{16}));
    // The quantiles are in µs, one sample per ping-pong round.
    Quantiles q = quantiles_of(us);
    log("  rtt " + lane.name + ": p50 " + fmt(q.p50, 1) + " µs, p99 " + fmt(q.p99, 1) + " µs, max " + fmt(q.max, 1) +
        " µs");
    rig.wait_idle(lane);
    return q;
}

std::map<std::string, std::vector<double>> paced_once(Rig& rig, const std::vector<std::string>& names, double seconds,
                                                      const std::string& scenario)
{
    const Options& opt = rig.opt;
    auto interval = std::chrono::microseconds(opt.paced_interval_us);
    // The count is rounded down to a multiple of 4. For example, 2.5 s at 2,000 µs gives 1,250,
    // which becomes 1,248.
    int count = static_cast<int>(seconds * 1e6 / opt.paced_interval_us) / 4 * 4;
    std::vector<std::future<std::vector<double>>> runs;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Lane& lane = rig.lanes.at(names[i]);
        lane.server->expect(ServerMode::paced);
        // This drains any leftover records, so the count check later sees only this run's records.
        lane.server->take_input_records();
        // The lanes' start times are spread over one interval. With three lanes at 2,000 µs, they
        // start at 50, 50.666 and 51.333 ms.
        auto phase = std::chrono::milliseconds(50) + interval * static_cast<int>(i) / static_cast<int>(names.size());
        // use_future starts every lane at once on the client's context; the results are collected
        // in lane order below.
        runs.push_back(asio::co_spawn(
            rig.client.ctx,
            over(
                lane.path, [](auto& l, Clock::duration iv, int n, Clock::duration ph) { return paced(l, iv, n, ph); },
                Clock::duration(interval), count, Clock::duration(phase)),
            asio::use_future));
    }
    std::map<std::string, std::vector<double>> result;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Lane& lane = rig.lanes.at(names[i]);
        // This blocks until the lane is done. `answers` holds the answer round trips in µs, shown
        // in ms in the log.
        auto answers = runs[i].get();
        // Waiting for the relay to go idle before taking the records lets the last records in
        // flight reach the server.
        rig.wait_idle(lane);
        auto ms = take_records(rig, lane, scenario, count);
        Quantiles q = quantiles_of(ms);
        result[lane.name] = std::move(ms);
        log("  paced " + lane.name + ": input p50 " + fmt(q.p50, 3) + " ms, p99 " + fmt(q.p99, 3) + " ms, max " +
            fmt(q.max, 3) + " ms; answer round trip p99 " + fmt(percentile(answers, 0.99) / 1000.0, 3) + " ms");
    }
    return result;
}

StreamOnce stream_once(Rig& rig, const Lane& lane)
{
    const Options& opt = rig.opt;
    auto interval = std::chrono::microseconds(opt.paced_interval_us);
    // The count is rounded to a multiple of 4, as in paced_once.
    int count = static_cast<int>(opt.stream_seconds * 1e6 / opt.paced_interval_us) / 4 * 4;
    lane.server->expect(ServerMode::stream);
    lane.server->take_input_records();
    // The stream is under way before the first record leaves.
    auto phase = std::chrono::milliseconds(100);
    auto got = run_on(rig.client, over(
                                      lane.path,
                                      [](auto& l, Clock::duration iv, int n, Clock::duration ph) {
                                          return input_while_streaming(l, iv, n, ph);
                                      },
                                      Clock::duration(interval), count, Clock::duration(phase)));
    // The wait comes before take_records, so the records still in flight are counted.
    rig.wait_idle(lane);
    StreamOnce once;
    once.to_server_ms = take_records(rig, lane, "stream", count);
    std::vector<double> to_client_ms;
    // The client-side delays arrive in µs and are turned into ms to match to_server_ms.
    for (double d : got.to_client_us) to_client_ms.push_back(d / 1000.0);
    once.run = {quantiles_of(once.to_server_ms), quantiles_of(to_client_ms),
                static_cast<double>(got.bytes) / 1e6 / got.seconds};
    const StreamRun& r = once.run;
    log("  stream " + lane.name + ": input to the server p50 " + fmt(r.to_server_ms.p50, 3) + " ms, p99 " +
        fmt(r.to_server_ms.p99, 3) + " ms, max " + fmt(r.to_server_ms.max, 3) + " ms; answers to the client p50 " +
        fmt(r.to_client_ms.p50, 2) + " ms, p99 " + fmt(r.to_client_ms.p99, 2) + " ms, max " +
        fmt(r.to_client_ms.max, 2) + " ms; screen " + fmt(r.mbps) + " MB/s" + of_link(rig, r.mbps) +
        "; answer round trip p99 " + fmt(percentile(got.round_trip_us, 0.99) / 1000.0, 2) + " ms");
    return once;
}

}  // namespace bench
