// What the scenarios measured. Each scenario returns its records as a value,
// one per lane and repetition; main gathers them here and the report takes
// medians over the repetitions.
#pragma once

#include <cmath>
#include <compare>
#include <functional>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common.hpp"
#include "lan.hpp"

namespace bench {

inline const double no_figure = std::nan("");

struct Quantiles {
    double p50 = no_figure, p99 = no_figure, max = no_figure;
};

inline Quantiles quantiles_of(const std::vector<double>& samples)
{
    return {percentile(samples, 0.50), percentile(samples, 0.99), percentile(samples, 1.0)};
}

struct DownRun {
    double mbps = no_figure;
    double messages_per_s = no_figure;           // WebSocket messages, or reads for the TCP lanes
    double cpu_s_per_gib = no_figure;            // of whatever stands between client and server
    double tls_records_per_message = no_figure;  // over TLS: the records that carried each message
    std::string tls_cipher{};                    // over TLS: the suite the relay chose
};

struct UpRun {
    double mbps = no_figure;
    double cpu_s_per_gib = no_figure;
};

// Input while the screen streams (scenario 8).
struct StreamRun {
    Quantiles to_server_ms;   // the input records, stamped at the client, read at the server
    Quantiles to_client_ms;   // the answers, stamped at the server, read at the client
    double mbps = no_figure;  // the screen stream meanwhile
};

// One round of scenario 9: paced input on a relay straight after a busy one,
// with what the scheduler says about the paced part.
struct JitterRun {
    Quantiles paced_ms;
    double rtt_p50_us = no_figure;     // the busy part before it
    double relay_wait_us = no_figure;  // the relay's threads: run-queue wait per time slice
    double cpu_pressure = no_figure;   // share of the time some task on the machine waited for a CPU
};

// What one pass of AES-128-GCM over 16 KiB blocks costs a core of this
// machine, from `openssl speed`: the part of a TLS relay's CPU per GiB that
// no relay can save.
struct CipherRun {
    double bytes_per_s = no_figure;
    double cpu_s_per_gib = no_figure;
    std::string command;
    std::string problem;  // why there is no figure; empty when there is
};

struct CrowdRun {
    int opened = 0;  // fewer than asked when the open-file limit cut the crowd down
    double per_s = no_figure;
    double kib_per_relay = no_figure;  // the relay's memory growth over the crowd
    double open_p99_ms = no_figure;
    double cpu_us_per_open = no_figure;
};

// Scenario 11: RSS in KiB, each part in a fresh process.
struct MemoryRun {
    double burst_start = no_figure, burst_peak = no_figure, burst_after = no_figure;
    double burst_requests_per_s = no_figure;
    double relays_start = no_figure, relays_open = no_figure, relays_after = no_figure;
    double heads_start = no_figure, heads_held = no_figure, heads_after = no_figure;
    int relays = 0, heads = 0;  // opened, and held open to the end of the sending
    // Over TLS (https = true): connections that sent only the byte 0x16, that
    // finished the handshake and sent nothing, that sent most of a 131 KB
    // ClientHello; and idle wss relays. Each RSS at the start, held, after.
    double tls_byte_start = no_figure, tls_byte_held = no_figure, tls_byte_after = no_figure;
    double tls_shaken_start = no_figure, tls_shaken_held = no_figure, tls_shaken_after = no_figure;
    double tls_hello_start = no_figure, tls_hello_held = no_figure, tls_hello_after = no_figure;
    double wss_start = no_figure, wss_open = no_figure, wss_after = no_figure;
    int tls_byte = 0, tls_shaken = 0, tls_hello = 0, wss = 0;  // held open at the end of the hold
};

struct BrowserRun {
    int dispatched = 0;                      // pointer moves the page was given
    int sent = 0;                            // pointer events noVNC wrote to its WebSocket
    int arrived = 0;                         // motion events at the X server
    Quantiles gap_ms;                        // between arrivals, by the X server's clock
    double dispatch_gap_p99_ms = no_figure;  // the page's own pacing
    std::string problem;                     // empty when the run went through
};

// Lane name to one record per repetition.
template <class Run>
using ByLane = std::map<std::string, std::vector<Run>>;

struct StaticKey {
    std::string path;
    int connections = 0;
    auto operator<=>(const StaticKey&) const = default;
};

struct StaticFigures {
    std::map<StaticKey, ByLane<double>> requests_per_s;
    ByLane<double> peak_rss_kib;
};

// Scenarios 1 to 4 and 8 on one network: loopback, or a link of the LAN lane.
struct RelayFigures {
    ByLane<DownRun> down;
    ByLane<UpRun> up;
    ByLane<Quantiles> rtt_us;
    ByLane<Quantiles> paced_ms;
    ByLane<StreamRun> stream;
    // Every input record's delay to the server, pooled over the repetitions: the plots.
    std::map<std::string, std::vector<double>> paced_samples_ms, stream_samples_ms;
};

struct LanFigures {
    LanLink link;
    RelayFigures figures;
};

struct Figures {
    RelayFigures loopback;
    std::vector<LanFigures> lan;
    std::string lan_problem;               // why there is no LAN lane, when it was asked for
    ByLane<JitterRun> jitter;              // one record per round
    std::map<int, ByLane<CrowdRun>> many;  // by the number of relays asked for
    StaticFigures statics;
    ByLane<BrowserRun> browser;
    CipherRun aes_gcm;  // measured with the TLS lanes
    ByLane<MemoryRun> memory;
    std::uint64_t open_file_limit = 0;
};

template <class Run>
void add_runs(ByLane<Run>& into, const ByLane<Run>& from)
{
    for (const auto& [lane, runs] : from) into[lane].insert(into[lane].end(), runs.begin(), runs.end());
}

// The median over the repetitions of one field (a member pointer or a
// function of the record); NaN for a lane not measured.
template <class Run, class Field>
double median_of(const ByLane<Run>& runs, const std::string& lane, Field field)
{
    auto it = runs.find(lane);
    if (it == runs.end()) return no_figure;
    std::vector<double> v;
    for (const Run& r : it->second) v.push_back(static_cast<double>(std::invoke(field, r)));
    return median(v);
}

inline double median_of(const ByLane<double>& runs, const std::string& lane)
{
    return median_of(runs, lane, [](double v) { return v; });
}

}  // namespace bench
