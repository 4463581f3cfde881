// The figures behind BENCHMARKS.md's pictures, written as plain tables for
// gnuplot (bench/plots.gp turns them into the PNGs in docs/bench/):
//   cdf-paced-NET-LANE.tsv    scenario 4's input delays, as a CDF
//   cdf-stream-NET-LANE.tsv   scenario 8's input delays, as a CDF
//   throughput-NET.tsv        down and up MB/s, medians, one row per lane
//   networks.tsv              the networks measured, in order, with their rates
// NET is loopback or a LAN link's name (1g, 100m).
#pragma once

#include <string>

#include "figures.hpp"

namespace bench {

void write_plot_data(const std::string& dir, const Figures& figures);

}  // namespace bench
