// The figures behind BENCHMARKS.md's pictures, written as plain tables for
// gnuplot (bench/plots.gp turns them into the PNGs in docs/bench/), and, with
// --records-file, every input record's two stamps, to line up with a trace of
// the scheduler (`perf record -k CLOCK_MONOTONIC`: the same clock).
//   cdf-paced-NET-LANE.tsv    scenario 4's input delays, as a CDF
//   cdf-stream-NET-LANE.tsv   scenario 8's input delays, as a CDF
//   throughput-NET.tsv        down and up MB/s, medians, one row per lane
//   networks.tsv              the networks measured, in order, with their rates
// NET is loopback or a LAN link's name (1g, 100m).
#pragma once

#include <string>

#include "fake_server.hpp"
#include "figures.hpp"

namespace bench {

void write_plot_data(const std::string& dir, const Figures& figures);

// Appends "scenario network lane sent_s arrived_s delay_ms" lines, the
// stamps in seconds of CLOCK_MONOTONIC.
void append_records(const std::string& path, const std::string& scenario, const std::string& network,
                    const std::string& lane, const std::vector<InputRecord>& records);

}  // namespace bench
