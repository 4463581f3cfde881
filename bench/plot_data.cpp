// The pictures' tables, written for gnuplot (plot_data.hpp).
#include "plot_data.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace bench {

namespace {

// Every sample of the slowest 2 % (the tail the plots are about), and enough
// of the rest to draw the curve.
void write_cdf(const std::string& path, std::vector<double> ms)
{
    // No samples, no file: that lane simply has no CDF table.
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    std::ofstream out(path);
    out << "# ms\tshare of the input records that took at most that long\tshare that took at least that long\n";
    // step keeps about 1000 rows of the body, and tail is where the slowest 2 % begin. For n =
    // 50000, step is 50 and tail 49000, so rows 0, 50, 100 … are written, then all of 49000 to
    // 49999. Under 50 samples tail equals n, and the i + 1 == n test still writes the last row.
    std::size_t n = ms.size(), step = std::max<std::size_t>(1, n / 1000), tail = n - n / 50;
    // The second column is (i + 1) / n and the third (n - i) / n, so both curves reach 1 at their
    // ends.
    for (std::size_t i = 0; i < n; ++i)
        if (i % step == 0 || i >= tail || i + 1 == n)
            out << ms[i] << "\t" << static_cast<double>(i + 1) / static_cast<double>(n) << "\t"
                << static_cast<double>(n - i) / static_cast<double>(n) << "\n";
}

void write_network(const std::string& dir, const std::string& net, const RelayFigures& f)
{
    for (const auto& [lane, ms] : f.paced_samples_ms) write_cdf(dir + "/cdf-paced-" + net + "-" + lane + ".tsv", ms);
    for (const auto& [lane, ms] : f.stream_samples_ms) write_cdf(dir + "/cdf-stream-" + net + "-" + lane + ".tsv", ms);
    // The CDF files are written before this return, so a network with input samples but no
    // throughput runs still gets them.
    if (f.down.empty() && f.up.empty()) return;
    std::ofstream out(dir + "/throughput-" + net + ".tsv");
    out << "# lane\tdown MB/s\tup MB/s\n";
    // Only these five lanes get throughput rows, in this order; a lane whose down and up medians
    // are both NaN is left out.
    for (const char* lane : {"direct", "fwd", "fwd-nodelay", "pelmora", "websockify"}) {
        double down = median_of(f.down, lane, &DownRun::mbps), up = median_of(f.up, lane, &UpRun::mbps);
        if (std::isnan(down) && std::isnan(up)) continue;
        // A lane without the figure gets an empty bar.
        out << lane << "\t" << (std::isnan(down) ? 0 : down) << "\t" << (std::isnan(up) ? 0 : up) << "\n";
    }
}

}  // namespace

void write_plot_data(const std::string& dir, const Figures& figures)
{
    std::filesystem::create_directories(dir);
    std::ofstream networks(dir + "/networks.tsv");
    networks << "# network\tlink rate, MB/s (0: loopback)\n";
    // Loopback is listed, and its tables written, only when it has down runs or input samples.
    if (!figures.loopback.down.empty() || !figures.loopback.paced_samples_ms.empty() ||
        !figures.loopback.stream_samples_ms.empty()) {
        write_network(dir, "loopback", figures.loopback);
        networks << "loopback\t0\n";
    }
    for (const auto& l : figures.lan) {
        write_network(dir, l.link.name, l.figures);
        networks << l.link.name << "\t" << l.link.bytes_per_s() / 1e6 << "\n";
    }
}

void append_records(const std::string& path, const std::string& scenario, const std::string& network,
                    const std::string& lane, const std::vector<InputRecord>& records)
{
    // The file is opened for appending, so it collects the records of every call in a run, one
    // scenario, network and lane per call.
    std::ofstream out(path, std::ios::app);
    char line[160];
    for (const auto& r : records) {
        // For sent_ns 2000000000 and arrived_ns 2001500000 the line ends 2.000000, 2.001500 and
        // 1.500.
        std::snprintf(line, sizeof line, "%s\t%s\t%s\t%.6f\t%.6f\t%.3f\n", scenario.c_str(), network.c_str(),
                      lane.c_str(), static_cast<double>(r.sent_ns) / 1e9, static_cast<double>(r.arrived_ns) / 1e9,
                      static_cast<double>(r.arrived_ns - r.sent_ns) / 1e6);
        out << line;
    }
}

}  // namespace bench
