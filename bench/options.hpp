// What a run of the tool measures and against what: the command line.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace bench {

struct Options {
    std::string pelmora;     // the Release binary: every pelmora figure
    std::string websockify;  // Debian's websockify, the comparison relay; empty: no websockify lane
    std::string workdir;
    std::string docroot;  // the noVNC tree for nginx (vnc.html copied as index.html) and websockify --web
    std::vector<std::string> pelmora_env;  // NAME=VALUE for every pelmora started, to try out a build's switches
    std::string pelmora_wrapper;           // a command line to start pelmora under, e.g. a profiler
    std::string pelmora_config;            // config.toml lines for every pelmora, e.g. relay_chunk_size = 65536
    int chunk_lane = 0;                    // a second pelmora lane with relay_chunk_size = this, "pelmora-N"; 0: none
    std::string nginx = "nginx";
    std::string wrk = "wrk";
    std::string node = "node";
    std::string openssl = "openssl";  // `openssl speed`: what AES-GCM costs this CPU, beside the TLS lanes
    std::string browser_script;       // bench/browser/pointer.mjs; empty: no browser scenario
    int reps = 3;
    // "tls" adds the TLS lanes to down, up, rtt and paced; each of the four
    // not asked for itself then runs over the TLS lanes, direct and the two
    // relays over TCP only.
    std::set<std::string> only;
    std::set<std::string> lanes;     // empty: all of direct, fwd, fwd-nodelay, pelmora, websockify and the TLS lanes
    std::set<std::string> networks;  // empty: both of loopback, lan
    std::vector<int> lan_rates_mbit = {1000, 100};  // one LAN link per rate; empty: no LAN lane
    double lan_seconds = 2;                         // down and up on a LAN link move this long at its rate
    std::string data_dir;                           // the samples behind the plots go here; empty: nowhere
    std::string records_file;                       // every input record's stamps, appended; empty: none
    std::uint64_t bytes = 0;                        // set by parse_options (1 GiB unless told)
    std::size_t up_message = 64 * 1024;
    int rtt_rounds = 20000;
    double paced_seconds = 10;
    int paced_interval_us = 2000;
    double stream_seconds = 5;  // input while the screen streams, each lane
    int jitter_rounds = 5;      // rtt, then paced, on one long-lived relay, each lane
    double jitter_seconds = 5;  // the paced part of a round
    std::vector<int> many = {1000, 10000};
    int many_window = 1000;
    // websockify forks a process per connection and takes seconds for a few
    // hundred at once: its crowd is this size, beside the smallest of --many.
    int websockify_many = 100;
    int static_seconds = 3;
    std::vector<int> static_connections = {32, 256};
    int memory_burst_seconds = 30;
    int memory_connections = 256;
    int memory_relays = 2000;
    int memory_heads = 1000;
    double browser_seconds = 10;
    int browser_interval_ms = 16;
    int time_limit_s = 1200;  // the measuring before the browser scenario
    int browser_time_limit_s = 150;

    bool wanted(const std::string& scenario) const { return only.empty() || only.count(scenario) > 0; }
    bool lane_wanted(const std::string& lane) const { return lanes.empty() || lanes.count(lane) > 0; }
    // "pelmora-65536" for --chunk-lane 65536; empty without it.
    std::string chunk_lane_name() const { return chunk_lane ? "pelmora-" + std::to_string(chunk_lane) : ""; }
    bool network_wanted(const std::string& net) const { return networks.empty() || networks.count(net) > 0; }
};

// Throws std::runtime_error on a bad command line (an option, scenario or
// lane usage.txt does not list, a missing value, a number that is none);
// prints usage.txt and exits on --help.
Options parse_options(int argc, char** argv);

}  // namespace bench
