// The report's tables (report.hpp).
#include "report.hpp"

#include <ctime>
#include <functional>
#include <ostream>
#include <sstream>
#include <optional>
#include <set>
#include <thread>

#include <sys/utsname.h>
#include <unistd.h>

#include "processes.hpp"

namespace bench {

namespace {

// One figure of pelmora's: websockify's beside it and their ratio in columns
// of their own, so that the one ratio column always divides by websockify;
// the other lanes of the same run as plain figures; the target, and the
// verdict with the target's own working (its ratio to the lane it names).
struct Row {
    // Every cell is kept as finished text, so the rows can be built in any order and printed later
    // with no further formatting.
    std::string scenario, figure, pelmora, websockify, ratio, others, target, verdict;
};

// The LAN table has the link's name in a first column.
void print_header(std::ostream& out, bool with_link)
{
    // The optional link column is added to both the header line and the separator line, so either
    // table has matching column counts. The ---: marks right-align the pelmora, websockify and
    // ratio columns.
    out << (with_link ? "| link " : "")
        << "| scenario | figure | pelmora | websockify | pelmora ÷ websockify | other lanes (same run) | target | "
           "verdict |\n"
        << (with_link ? "|---" : "") << "|---|---|---:|---:|---:|---|---|---|\n";
}

// The link column is written only when link is non-empty. Callers pass a link name exactly where
// print_header was called with with_link, or the rows and the header would have different widths.
void print_rows(std::ostream& out, const std::vector<Row>& rows, const std::string& link = "")
{
    // Each row becomes one Markdown table line. Cells are written as they are, so a '|' inside a
    // cell would split it.
    for (auto& r : rows)
        out << (link.empty() ? "" : "| " + link + " ") << "| " << r.scenario << " | " << r.figure << " | " << r.pelmora
            << " | " << r.websockify << " | " << r.ratio << " | " << r.others << " | " << r.target << " | " << r.verdict
            << " |\n";
}

// The same dash stands both for "no target here" and for "pelmora's figure is missing".
const std::string no_verdict = "—";

// "met" or "missed", then the working: the figure against what the target
// names ("0.65× fwd"); a dash when pelmora's figure is missing.
std::string verdict(double figure, bool met, const std::string& working = "")
{
    // Only pelmora's own figure is checked here. A comparison with NaN is false, so without this
    // line an unmeasured figure would read "missed". Callers that want a dash for a missing
    // baseline test the baseline themselves.
    if (std::isnan(figure)) return no_verdict;
    return std::string(met ? "met" : "missed") + (working.empty() ? "" : ": " + working);
}

// "0.65× fwd": a over b, saying what it divides by.
std::string ratio(double a, double b, const std::string& of)
{
    // A zero or NaN divisor gives a dash instead of an infinite or NaN ratio. For example, a = 13
    // and b = 20 with of = "fwd" give 0.65, formatted with two decimals and followed by "× fwd".
    if (std::isnan(a) || std::isnan(b) || b == 0) return "—";
    return fmt(a / b, 2) + "× " + of;
}

// No divisor is named because the table's ratio column header already says what it divides by.
std::string bare_ratio(double r)
{
    return std::isnan(r) ? "—" : fmt(r, 2) + "×";
}

// Lane a's figure over lane b's: the median over the repetitions of each
// repetition's own ratio, since the lanes of one repetition run in turn and a
// slow spell of the machine then falls on both; the ratio of the medians
// where the two lanes have different numbers of runs.
template <class Run, class Field>
double paired_ratio(const ByLane<Run>& runs, const std::string& a, const std::string& b, Field field)
{
    // Gets the per-repetition run lists of the two lanes. A lane that is absent or has no runs
    // gives no_figure, which callers test with isnan.
    auto ia = runs.find(a), ib = runs.find(b);
    if (ia == runs.end() || ib == runs.end() || ia->second.empty() || ib->second.empty()) return no_figure;
    // With unequal run counts, the runs cannot be paired by index, so the ratio of the two medians
    // is used instead. A zero median divisor gives no_figure.
    if (ia->second.size() != ib->second.size()) {
        double y = median_of(runs, b, field);
        return y == 0 ? no_figure : median_of(runs, a, field) / y;
    }
    std::vector<double> r;
    // The i-th run of each lane is taken to come from the same repetition. For example, pelmora
    // 100, 120, 90 over websockify 50, 60, 90 gives ratios 2, 2, 1 and a median of 2, where the
    // ratio of the medians would be 100/60 ≈ 1.67.
    for (std::size_t i = 0; i < ia->second.size(); ++i) {
        // std::invoke accepts a data-member pointer or a callable alike, so lambdas such as the
        // link-share one can be passed as field.
        double x = static_cast<double>(std::invoke(field, ia->second[i]));
        double y = static_cast<double>(std::invoke(field, ib->second[i]));
        // Repetitions whose divisor is zero are dropped, so the median can rest on fewer ratios
        // than there are repetitions.
        if (y != 0) r.push_back(x / y);
    }
    return median(r);
}

// "direct 12 · fwd 34" over the lanes that have the figure.
template <class Runs, class Field>
std::string baselines(const Runs& runs, const std::vector<std::string>& lanes, Field field, int decimals)
{
    std::string s;
    for (const auto& lane : lanes) {
        // A lane with no figure gives NaN and is left out, so the text lists only the lanes that
        // were measured and may be empty.
        double v = median_of(runs, lane, field);
        if (std::isnan(v)) continue;
        s += (s.empty() ? "" : " · ") + lane + " " + fmt(v, decimals);
    }
    return s;
}

// The other lanes of a row: `lanes`, then pelmora with --chunk-lane's
// relay_chunk_size where the run has it.
std::vector<std::string> others(const Options& opt, std::initializer_list<const char*> lanes)
{
    // The chunk lane, when there is one, is always appended after the named lanes, so it appears
    // last in the "other lanes" cell.
    std::vector<std::string> v(lanes.begin(), lanes.end());
    if (opt.chunk_lane) v.push_back(opt.chunk_lane_name());
    return v;
}

// pelmora, websockify and the ratio of the two; the other lanes as given.
template <class Run, class Field>
Row lane_row(const std::string& scenario, const std::string& figure, const ByLane<Run>& runs, Field field, int decimals,
             const std::vector<std::string>& other_lanes)
{
    // The pelmora and websockify cells are medians, but the ratio cell is paired_ratio's median of
    // per-repetition ratios, so it can differ from dividing the two printed cells. The target is
    // left empty and the verdict a dash for callers to fill in.
    return {scenario,
            figure,
            fmt(median_of(runs, "pelmora", field), decimals),
            fmt(median_of(runs, "websockify", field), decimals),
            bare_ratio(paired_ratio(runs, "pelmora", "websockify", field)),
            baselines(runs, other_lanes, field, decimals),
            "",
            no_verdict};
}

// The LAN lane's targets are set for the 1 Gbit/s link.
bool targeted_link(const LanLink* link)
{
    // A null link means loopback, which gives false here. Only a link of exactly 1000 Mbit/s
    // counts, so rows on other rates get no target or verdict.
    return link && link->rate_mbit == 1000;
}

void down_rows(const Options& opt, const RelayFigures& f, const LanLink* link, std::vector<Row>& rows)
{
    // A scenario that was not run adds no rows at all, not even dashed ones.
    if (f.down.empty()) return;
    auto m = [&](const char* lane, auto field) { return median_of(f.down, lane, field); };
    double pv = m("pelmora", &DownRun::mbps), pc = m("pelmora", &DownRun::cpu_s_per_gib);
    // On loopback, the targets are set against the bare forwarder fwd. On a LAN link, they are set
    // against websockify and fwd-nodelay, and only on the targeted link.
    if (!link) {
        double fv = m("fwd", &DownRun::mbps), fc = m("fwd", &DownRun::cpu_s_per_gib);
        Row mbps = lane_row("1 down", "MB/s", f.down, &DownRun::mbps, 0, others(opt, {"direct", "fwd"}));
        mbps.target = "≥ 1.0× fwd";
        mbps.verdict = verdict(pv, pv >= fv, ratio(pv, fv, "fwd"));
        rows.push_back(mbps);
        rows.push_back(
            lane_row("1 down", "messages/s (fwd: reads/s)", f.down, &DownRun::messages_per_s, 0, others(opt, {"fwd"})));
        Row cpu = lane_row("1 down", "relay CPU s per GiB", f.down, &DownRun::cpu_s_per_gib, 2, others(opt, {"fwd"}));
        cpu.target = "≤ 1.1× fwd";
        // The CPU target allows 10 % over fwd. For example, fwd at 0.50 s/GiB allows pelmora up to
        // 0.55.
        cpu.verdict = verdict(pc, pc <= 1.1 * fc, ratio(pc, fc, "fwd"));
        rows.push_back(cpu);
        return;
    }
    // On an untargeted link, the MB/s and CPU rows keep their empty target and dash verdict but
    // are still printed.
    bool targeted = targeted_link(link);
    double wv = m("websockify", &DownRun::mbps);
    Row mbps = lane_row("1 down", "MB/s", f.down, &DownRun::mbps, 0, others(opt, {"direct", "fwd", "fwd-nodelay"}));
    if (targeted) {
        mbps.target = "≥ 0.95× websockify";
        // A missing websockify figure gives a dash instead of a "missed" that would come from
        // comparing with NaN.
        mbps.verdict = std::isnan(wv) ? no_verdict : verdict(pv, pv >= 0.95 * wv, ratio(pv, wv, "websockify"));
    }
    rows.push_back(mbps);
    // mbps is in 10^6 bytes per second, so multiplying by 1e6 gives bytes per second, which is
    // then divided by the link's own rate. For example, 117 MB/s on a link whose bytes_per_s is
    // 125,000,000 gives 0.936. The rate is read once, when the lambda is made; link is non-null on
    // this path.
    auto share = [rate = link->bytes_per_s()](const DownRun& r) { return r.mbps * 1e6 / rate; };
    rows.push_back(lane_row("1 down", "share of the link's rate", f.down, share, 3,
                            others(opt, {"direct", "fwd", "fwd-nodelay"})));
    // On a link, the CPU baseline is fwd-nodelay rather than fwd.
    double nc = m("fwd-nodelay", &DownRun::cpu_s_per_gib);
    Row cpu = lane_row("1 down", "relay CPU s per GiB at the link's rate", f.down, &DownRun::cpu_s_per_gib, 2,
                       others(opt, {"fwd", "fwd-nodelay"}));
    if (targeted) {
        cpu.target = "≤ 1.1× fwd-nodelay";
        cpu.verdict = std::isnan(nc) ? no_verdict : verdict(pc, pc <= 1.1 * nc, ratio(pc, nc, "fwd-nodelay"));
    }
    rows.push_back(cpu);
}

void up_rows(const Options& opt, const RelayFigures& f, const LanLink* link, std::vector<Row>& rows)
{
    if (f.up.empty()) return;
    // The upload target on loopback is a fraction of the direct lane, with no relay between.
    double pv = median_of(f.up, "pelmora", &UpRun::mbps), dv = median_of(f.up, "direct", &UpRun::mbps);
    if (!link) {
        Row mbps = lane_row("2 up", "MB/s, 64 KiB messages", f.up, &UpRun::mbps, 0, others(opt, {"direct", "fwd"}));
        mbps.target = "≥ 0.3× direct";
        // For example, direct at 1000 MB/s needs pelmora at 300 MB/s or more to be met.
        mbps.verdict = verdict(pv, pv >= 0.3 * dv, ratio(pv, dv, "direct"));
        rows.push_back(mbps);
        rows.push_back(lane_row("2 up", "relay CPU s per GiB", f.up, &UpRun::cpu_s_per_gib, 2, others(opt, {"fwd"})));
        return;
    }
    // On a LAN link, upload rows carry no target.
    rows.push_back(lane_row("2 up", "MB/s, 64 KiB messages", f.up, &UpRun::mbps, 0,
                            others(opt, {"direct", "fwd", "fwd-nodelay"})));
    auto share = [rate = link->bytes_per_s()](const UpRun& r) { return r.mbps * 1e6 / rate; };
    rows.push_back(
        lane_row("2 up", "share of the link's rate", f.up, share, 3, others(opt, {"direct", "fwd", "fwd-nodelay"})));
    rows.push_back(lane_row("2 up", "relay CPU s per GiB at the link's rate", f.up, &UpRun::cpu_s_per_gib, 2,
                            others(opt, {"fwd", "fwd-nodelay"})));
}

void rtt_rows(const Options& opt, const RelayFigures& f, const LanLink* link, std::vector<Row>& rows)
{
    if (f.rtt_us.empty()) return;
    auto m = [&](const std::string& lane, auto field) { return median_of(f.rtt_us, lane, field); };
    // These medians feed the verdicts; the printed cells come from lane_row.
    double p50 = m("pelmora", &Quantiles::p50), d50 = m("direct", &Quantiles::p50);
    double ws50 = m("websockify", &Quantiles::p50);
    // The targets are set on loopback; a LAN link shows the same figures.
    bool targeted = !link;
    const auto lanes = others(opt, {"direct", "fwd", "fwd-nodelay"});
    Row p50_row = lane_row("3 rtt", "p50 µs, 16 B", f.rtt_us, &Quantiles::p50, 1, lanes);
    if (targeted) {
        p50_row.target = "≤ 0.8× websockify";
        p50_row.verdict =
            std::isnan(ws50) ? no_verdict : verdict(p50, p50 <= 0.8 * ws50, ratio(p50, ws50, "websockify"));
    }
    rows.push_back(p50_row);
    // What each relay adds to the direct round trip.
    auto over = [&](const std::string& lane) { return m(lane, &Quantiles::p50) - d50; };
    std::string other_overs;
    // Direct is skipped because its own difference is zero by definition. over() is evaluated
    // twice per lane, once to test and once to print.
    for (const auto& lane : lanes)
        if (lane != "direct" && !std::isnan(over(lane)))
            other_overs += (other_overs.empty() ? "" : " · ") + lane + " +" + fmt(over(lane), 1);
    double po = over("pelmora"), no = over("fwd-nodelay"), wo = over("websockify");
    // The ratio of added latency is given only when websockify adds a positive amount. A zero or
    // negative websockify addition would make the ratio meaningless, so it gets a dash.
    rows.push_back({"3 rtt", "p50 µs added to direct's", std::isnan(po) ? "—" : "+" + fmt(po, 1),
                    std::isnan(wo) ? "—" : "+" + fmt(wo, 1),
                    bare_ratio(std::isnan(wo) || wo <= 0 ? no_figure : po / wo), other_overs,
                    targeted ? "≤ 1.5× fwd-nodelay's" : "",
                    targeted ? verdict(po, po <= 1.5 * no, ratio(po, no, "fwd-nodelay's")) : no_verdict});
    // The p99 and max rows carry no targets.
    rows.push_back(lane_row("3 rtt", "p99 µs", f.rtt_us, &Quantiles::p99, 1, lanes));
    rows.push_back(lane_row("3 rtt", "max µs", f.rtt_us, &Quantiles::max, 0, lanes));
}

void paced_rows(const Options& opt, const RelayFigures& f, const LanLink* link, std::vector<Row>& rows)
{
    if (f.paced_ms.empty()) return;
    // One row is written per quantile. Comparing the member pointer picks out the p99 row for the
    // target.
    for (auto [name, field] : {std::pair{"p50", &Quantiles::p50}, {"p99", &Quantiles::p99}, {"max", &Quantiles::max}}) {
        double pv = median_of(f.paced_ms, "pelmora", field), nd = median_of(f.paced_ms, "fwd-nodelay", field);
        Row row = lane_row("4 paced", std::string("client→server ") + name + " ms", f.paced_ms, field, 2,
                           others(opt, {"direct", "fwd", "fwd-nodelay"}));
        // Only p99 on loopback is targeted, and both limits must hold. For example, pelmora 0.6 ms
        // with fwd-nodelay 0.25 ms fails the 2× limit (0.6 > 0.5) although it is under 1 ms.
        if (field == &Quantiles::p99 && !link) {
            row.target = "≤ 1 ms and ≤ 2× fwd-nodelay";
            row.verdict = verdict(pv, pv <= 1.0 && pv <= 2.0 * nd, fmt(pv, 2) + " ms, " + ratio(pv, nd, "fwd-nodelay"));
        }
        rows.push_back(row);
    }
}

void stream_rows(const Options& opt, const RelayFigures& f, const LanLink* link, std::vector<Row>& rows)
{
    if (f.stream.empty()) return;
    const auto lanes = others(opt, {"direct", "fwd-nodelay"});
    // Two directions times three quantiles give six rows, followed by the one MB/s row after the
    // loops.
    for (auto [way, of] :
         {std::pair{"client→server", &StreamRun::to_server_ms}, {"server→client", &StreamRun::to_client_ms}}) {
        for (auto [name, field] :
             {std::pair{"p50", &Quantiles::p50}, {"p99", &Quantiles::p99}, {"max", &Quantiles::max}}) {
            // The expression parses as (r.*of).*field: first the direction's Quantiles member of
            // the run, then one quantile of it.
            auto get = [of, field](const StreamRun& r) { return r.*of.*field; };
            double pv = median_of(f.stream, "pelmora", get), wv = median_of(f.stream, "websockify", get);
            Row row = lane_row("8 stream", std::string(way) + " " + name + " ms", f.stream, get, 2, lanes);
            // Only client→server p99 is targeted, on loopback and on every link alike.
            if (of == &StreamRun::to_server_ms && field == &Quantiles::p99) {
                // Needs a websockify figure; without one this is false, so on loopback the verdict
                // reads "missed", while on a link the isnan test below gives a dash first.
                bool under_ws = !std::isnan(wv) && pv <= wv;
                if (!link) {
                    row.target = "≤ 1 ms and ≤ websockify";
                    row.verdict =
                        verdict(pv, pv <= 1.0 && under_ws, fmt(pv, 2) + " ms, " + ratio(pv, wv, "websockify"));
                } else {
                    row.target = "≤ websockify";
                    row.verdict = std::isnan(wv) ? no_verdict : verdict(pv, under_ws, ratio(pv, wv, "websockify"));
                }
            }
            rows.push_back(row);
        }
    }
    rows.push_back(lane_row("8 stream", "the screen stream meanwhile, MB/s", f.stream, &StreamRun::mbps, 0, lanes));
}

// The worst of the rounds of one lane; NaN for a lane not measured.
double worst_round(const Figures& f, const std::string& lane, double Quantiles::*field)
{
    auto it = f.jitter.find(lane);
    if (it == f.jitter.end() || it->second.empty()) return no_figure;
    // Starting from 0 keeps the result non-negative. std::max(w, NaN) returns w, so a NaN round is
    // passed over.
    double w = 0;
    for (const auto& r : it->second) w = std::max(w, r.paced_ms.*field);
    return w;
}

// The worst of the rounds, and how many rounds went over 1 ms.
void jitter_rows(const Options& opt, const Figures& f, std::vector<Row>& rows)
{
    if (f.jitter.empty()) return;
    // Lists the worst round of direct, fwd-nodelay and the chunk lane, each only where it was
    // measured.
    auto worst_of = [&](double Quantiles::*field, int decimals) {
        std::string s;
        for (const auto& lane : others(opt, {"direct", "fwd-nodelay"}))
            if (!std::isnan(worst_round(f, lane, field)))
                s += (s.empty() ? "" : " · ") + lane + " " + fmt(worst_round(f, lane, field), decimals);
        return s;
    };
    auto it = f.jitter.find("pelmora");
    // The round count shown in the label is pelmora's own, even if other lanes ran a different
    // number of rounds.
    int rounds = it == f.jitter.end() ? 0 : static_cast<int>(it->second.size());
    int over = 0;
    if (it != f.jitter.end())
        for (const auto& r : it->second) over += r.paced_ms.p99 > 1.0;
    for (auto [name, field] : {std::pair{"p99", &Quantiles::p99}, {"max", &Quantiles::max}}) {
        double pv = worst_round(f, "pelmora", field), wv = worst_round(f, "websockify", field);
        Row row{"9 jitter",
                std::string("paced ") + name + " ms after 20,000 round trips, worst of " + std::to_string(rounds) +
                    " rounds",
                fmt(pv, 2),
                fmt(wv, 2),
                bare_ratio(std::isnan(wv) || wv == 0 ? no_figure : pv / wv),
                worst_of(field, 2),
                "",
                no_verdict};
        // The verdict counts the failing rounds instead of testing the worst figure, though the
        // two agree. For example, one round at 1.3 ms out of 5 gives "missed: 1 of 5 rounds > 1
        // ms".
        if (field == &Quantiles::p99) {
            row.target = "≤ 1 ms in every round";
            row.verdict =
                verdict(pv, over == 0, std::to_string(over) + " of " + std::to_string(rounds) + " rounds > 1 ms");
        }
        rows.push_back(row);
    }
}

// websockify's crowd is smaller than pelmora's (--websockify-many).
int opened_by(const ByLane<CrowdRun>& runs, const std::string& lane, int asked)
{
    // Reads the count from the first run only. An absent or empty lane counts as having opened
    // everything asked for.
    auto l = runs.find(lane);
    return l == runs.end() || l->second.empty() ? asked : l->second.front().opened;
}

void many_rows(const Options& opt, const Figures& f, std::vector<Row>& rows)
{
    // Rows follow the order of opt.many, and a crowd size with no figures is skipped.
    for (int n : opt.many) {
        auto it = f.many.find(n);
        if (it == f.many.end()) continue;
        const auto& runs = it->second;
        // Targets apply only to crowds of 10,000 relays or more.
        bool targeted = n >= 10000;
        std::string label = std::to_string(n) + " relays";
        // The label records a shortfall due to the open-file limit, so the per-relay figures below
        // are read against the count actually opened.
        if (opened_by(runs, "pelmora", n) < n)
            label += " (" + std::to_string(opened_by(runs, "pelmora", n)) + " opened: open-file limit " +
                     std::to_string(f.open_file_limit) + ")";
        // Only fwd is listed as another lane here; others() is not used, so the chunk lane never
        // appears in these rows.
        auto row = [&](const std::string& figure, auto field, int decimals) {
            Row r = lane_row("5 many", label + ": " + figure, runs, field, decimals, {"fwd"});
            // Notes websockify's crowd size in its own cell whenever it differs from pelmora's,
            // since their figures then cover different counts.
            if (runs.count("websockify") && opened_by(runs, "websockify", n) != opened_by(runs, "pelmora", n))
                r.websockify += " (" + std::to_string(opened_by(runs, "websockify", n)) + " relays)";
            if (runs.count("fwd") && opened_by(runs, "fwd", n) < n)
                r.others += " (with " + std::to_string(opened_by(runs, "fwd", n)) + ")";
            return r;
        };
        rows.push_back(row("opened per s", &CrowdRun::per_s, 0));
        double kib = median_of(runs, "pelmora", &CrowdRun::kib_per_relay);
        Row memory = row("KiB per relay (pelmora RSS, websockify PSS)", &CrowdRun::kib_per_relay, 1);
        // The fwd baseline is cleared from the memory row, and from the CPU row below, leaving
        // only pelmora and websockify there.
        memory.others = "";
        if (targeted) {
            memory.target = "≤ 16 KiB";
            // The verdict is given without working text: just "met" or "missed", or a dash when
            // pelmora's figure is missing.
            memory.verdict = verdict(kib, kib <= 16);
        }
        rows.push_back(memory);
        rows.push_back(row("p99 ms to open one", &CrowdRun::open_p99_ms, 1));
        double cpu = median_of(runs, "pelmora", &CrowdRun::cpu_us_per_open);
        Row cpu_row = row("relay CPU µs per open", &CrowdRun::cpu_us_per_open, 0);
        cpu_row.others = "";
        if (targeted) {
            cpu_row.target = "≤ 150 µs";
            cpu_row.verdict = verdict(cpu, cpu <= 150);
        }
        rows.push_back(cpu_row);
    }
}

void static_rows(const Options& opt, const Figures& f, std::vector<Row>& rows)
{
    // Each path is crossed with each connection count. Combinations that were not run are skipped.
    for (std::string path : {"/", "/app/ui.js"}) {
        for (int c : opt.static_connections) {
            auto it = f.statics.requests_per_s.find({path, c});
            if (it == f.statics.requests_per_s.end()) continue;
            double pv = median_of(it->second, "pelmora"), nv = median_of(it->second, "nginx");
            // This row compares pelmora with nginx, so the websockify and ratio cells are dashes
            // and the verdict is against nginx.
            rows.push_back({"6 static", "GET " + path + ", " + std::to_string(c) + " conns: req/s", fmt(pv), "—", "—",
                            "nginx " + fmt(nv), "≥ 1.0× nginx", verdict(pv, pv >= nv, ratio(pv, nv, "nginx"))});
        }
    }
    // The peak-memory row is printed only when it was measured, and it has no target.
    if (!f.statics.peak_rss_kib.empty()) {
        double pv = median_of(f.statics.peak_rss_kib, "pelmora"), nv = median_of(f.statics.peak_rss_kib, "nginx");
        rows.push_back({"6 static", "peak RSS KiB under load", fmt(pv), "—", "—",
                        "nginx " + fmt(nv) + " (master + workers)", "", no_verdict});
    }
}

void memory_rows(const Options& opt, const Figures& f, std::vector<Row>& rows)
{
    if (f.memory.empty()) return;
    // Dividing by 1024 turns the fields into the MiB the labels name; for example, 20480 becomes
    // 20.0.
    auto m = [&](double MemoryRun::*field) { return median_of(f.memory, "pelmora", field) / 1024; };
    // Unlike the rtt rows, this takes the median of each run's own difference, so a run's after
    // and start values are always paired.
    auto over = [&](double MemoryRun::*after, double MemoryRun::*start) {
        return median_of(f.memory, "pelmora", [&](const MemoryRun& r) { return r.*after - r.*start; }) / 1024;
    };
    // These rows are pelmora alone, so the websockify and ratio cells are dashes.
    auto row = [](const std::string& figure, double v, const std::string& target = "",
                  const std::string& v_text = no_verdict) {
        return Row{"11 memory", figure, fmt(v, 1), "—", "—", "", target, v_text};
    };
    // The target texts such as "≤ 20 MiB" are written separately below, so changing these numbers
    // means changing the text too.
    const double target_mib = 20, heads_target_mib = 80;
    std::string burst = "GET / burst (wrk, a connection each, " + std::to_string(opt.memory_connections) +
                        " at a time, " + std::to_string(opt.memory_burst_seconds) + " s, " +
                        fmt(median_of(f.memory, "pelmora", &MemoryRun::burst_requests_per_s)) + " req/s)";
    rows.push_back(row("RSS MiB at the start", m(&MemoryRun::burst_start)));
    rows.push_back(row(burst + ": RSS MiB at the peak", m(&MemoryRun::burst_peak)));
    double burst_over = over(&MemoryRun::burst_after, &MemoryRun::burst_start);
    rows.push_back(row(burst + ": MiB over the start 10 s after", burst_over, "≤ 20 MiB",
                       verdict(burst_over, burst_over <= target_mib)));
    // The median count is truncated to an int only for the label.
    int relays = static_cast<int>(median_of(f.memory, "pelmora", &MemoryRun::relays));
    rows.push_back(row(std::to_string(relays) + " idle relays: RSS MiB while open", m(&MemoryRun::relays_open)));
    double relays_over = over(&MemoryRun::relays_after, &MemoryRun::relays_start);
    rows.push_back(row(std::to_string(relays) + " idle relays: MiB over the start 10 s after closing", relays_over,
                       "≤ 20 MiB", verdict(relays_over, relays_over <= target_mib)));
    int heads = static_cast<int>(median_of(f.memory, "pelmora", &MemoryRun::heads));
    double held = m(&MemoryRun::heads_held);
    rows.push_back(row(std::to_string(heads) + " unfinished 411 KB heads: RSS MiB at the peak while held", held,
                       "≤ 80 MiB", verdict(held, held <= heads_target_mib)));
    double heads_over = over(&MemoryRun::heads_after, &MemoryRun::heads_start);
    rows.push_back(row(std::to_string(heads) + " heads: MiB over the start 10 s after closing", heads_over, "≤ 20 MiB",
                       verdict(heads_over, heads_over <= target_mib)));
    // Over TLS and per relay: KiB each while held, and what stays after.
    auto each = [&](double MemoryRun::*held_at, double MemoryRun::*start, int MemoryRun::*count) {
        return median_of(f.memory, "pelmora", [&](const MemoryRun& r) {
            return r.*count > 0 ? (r.*held_at - r.*start) / r.*count : no_figure;
        });
    };
    auto count = [&](int MemoryRun::*field) {
        return std::to_string(static_cast<int>(median_of(f.memory, "pelmora", field)));
    };
    double plain_relay = each(&MemoryRun::relays_open, &MemoryRun::relays_start, &MemoryRun::relays);
    rows.push_back(row(count(&MemoryRun::relays) + " idle relays: KiB each", plain_relay));
    double wss = each(&MemoryRun::wss_open, &MemoryRun::wss_start, &MemoryRun::wss);
    // The wss target is relative to the plain idle relay measured just above.
    rows.push_back(row(count(&MemoryRun::wss) + " idle wss relays: KiB each", wss, "≤ 2 × an idle relay",
                       verdict(wss, wss <= 2 * plain_relay)));
    // Bundles the member pointers of one TLS case, so a single loop writes its two rows.
    struct TlsPart {
        const char* what;
        double MemoryRun::*start;
        double MemoryRun::*held;
        double MemoryRun::*after;
        int MemoryRun::*count;
    };
    const TlsPart parts[] = {
        {" TLS connections that sent only 0x16", &MemoryRun::tls_byte_start, &MemoryRun::tls_byte_held,
         &MemoryRun::tls_byte_after, &MemoryRun::tls_byte},
        {" TLS handshakes finished, idle", &MemoryRun::tls_shaken_start, &MemoryRun::tls_shaken_held,
         &MemoryRun::tls_shaken_after, &MemoryRun::tls_shaken},
        {" of the 131 KB ClientHellos still open", &MemoryRun::tls_hello_start, &MemoryRun::tls_hello_held,
         &MemoryRun::tls_hello_after, &MemoryRun::tls_hello},
    };
    // Writes a while-held row without a target, then a 10 s-after row against the 20 MiB target.
    for (const TlsPart& part : parts) {
        rows.push_back(
            row(count(part.count) + part.what + ": MiB over the start while held", over(part.held, part.start)));
        double stays = over(part.after, part.start);
        rows.push_back(row(count(part.count) + part.what + ": MiB over the start 10 s after", stays, "≤ 20 MiB",
                           verdict(stays, stays <= target_mib)));
    }
}

// Only the first run is used; the browser scenario runs once per relay.
std::optional<BrowserRun> first_browser_run(const Figures& f, const char* lane)
{
    auto it = f.browser.find(lane);
    if (it == f.browser.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

// The browser scenario's figure of one run; NaN for a run that failed.
double browser_figure(const std::optional<BrowserRun>& r, double Quantiles::*field)
{
    // A run with a non-empty problem counts as failed and gives no figure.
    return r && r->problem.empty() ? r->gap_ms.*field : no_figure;
}

void browser_rows(const Figures& f, std::vector<Row>& rows)
{
    if (f.browser.empty()) return;
    auto p = first_browser_run(f, "pelmora"), w = first_browser_run(f, "websockify");
    // The counts read "page dispatched / noVNC sent / server got", or "failed: " and the problem.
    auto counts = [](const std::optional<BrowserRun>& r) {
        if (!r) return std::string("—");
        if (!r->problem.empty()) return "failed: " + r->problem;
        return std::to_string(r->dispatched) + " / " + std::to_string(r->sent) + " / " + std::to_string(r->arrived);
    };
    bool p_ok = p && p->problem.empty();
    // The verdict is passed 0 as its figure so that verdict() never dashes it; p_ok alone decides
    // the dash. For example, sent 500 and arrived 497 gives "missed: 3 lost".
    rows.push_back({"7 browser", "pointer moves: page / noVNC sent / X server got", counts(p), counts(w), "", "",
                    "every move sent arrives",
                    p_ok ? verdict(0, p->arrived >= p->sent,
                                   p->arrived >= p->sent ? "" : std::to_string(p->sent - p->arrived) + " lost")
                         : no_verdict});
    // Only p99 gets the 32 ms target; the p50 and max rows get dashes.
    auto gap = [&](const char* name, double Quantiles::*field, bool targeted) {
        double pv = browser_figure(p, field), wv = browser_figure(w, field);
        rows.push_back({"7 browser", std::string("gap between arrivals ") + name + " ms", fmt(pv, 0), fmt(wv, 0),
                        bare_ratio(std::isnan(wv) || wv == 0 ? no_figure : pv / wv), "", targeted ? "≤ 32 ms" : "",
                        targeted ? verdict(pv, pv <= 32) : no_verdict});
    };
    gap("p50", &Quantiles::p50, false);
    gap("p99", &Quantiles::p99, true);
    gap("max", &Quantiles::max, false);
    // The page's own gap is pelmora's and websockify's dispatch timing. It has no target and no
    // ratio.
    double pd = p_ok ? p->dispatch_gap_p99_ms : no_figure;
    double wd = w && w->problem.empty() ? w->dispatch_gap_p99_ms : no_figure;
    rows.push_back(
        {"7 browser", "the page's own gap between moves p99 ms", fmt(pd, 1), fmt(wd, 1), "", "", "", no_verdict});
}

// Scenarios 1 to 4 where they were asked for themselves: a run of the TLS
// lane alone has them for the TLS table only, without the baselines the
// verdicts here need.
void relay_rows(const Options& opt, const RelayFigures& f, const LanLink* link, std::vector<Row>& rows)
{
    // The order of these calls is the order of the rows in the table. Stream is added separately
    // by the callers.
    if (opt.wanted("down")) down_rows(opt, f, link, rows);
    if (opt.wanted("up")) up_rows(opt, f, link, rows);
    if (opt.wanted("rtt")) rtt_rows(opt, f, link, rows);
    if (opt.wanted("paced")) paced_rows(opt, f, link, rows);
}

// The TLS lanes: each relay over TLS beside websockify over TLS, and beside
// itself over TCP with what TLS adds (TLS less TCP, in the figure's unit).
struct TlsRow {
    // The fields follow the TLS table's columns in order.
    std::string scenario, figure, pelmora_tls, websockify_tls, ratio, pelmora, pelmora_adds, websockify,
        websockify_adds, target, verdict;
};

// Each relay's figure over TLS and over TCP.
struct TlsPair {
    double tls, plain;
    // Can be negative when a figure is lower over TLS than over TCP.
    double adds() const { return tls - plain; }
};
template <class Runs, class Field>
TlsPair tls_pair(const Runs& runs, const std::string& relay, Field field)
{
    // The TLS lane is the relay's name with "-tls" appended, for example "websockify-tls".
    return {median_of(runs, relay + "-tls", field), median_of(runs, relay, field)};
}

std::string added(const TlsPair& p, int decimals, const std::string& unit)
{
    if (std::isnan(p.tls) || std::isnan(p.plain)) return "—";
    // The sign is chosen from the comparison and the magnitude is printed with abs, so the text
    // always has an explicit sign. For example, TLS 1.30 against TCP 0.95 gives "+0.35 s/GiB".
    return (p.tls >= p.plain ? "+" : "−") + fmt(std::abs(p.adds()), decimals) + " " + unit;
}

template <class Runs, class Field>
TlsRow tls_row(const std::string& pelmora, const std::string& scenario, const std::string& figure, const Runs& runs,
               Field field, int decimals, const std::string& unit)
{
    // The ratio pairs the two TLS lanes run by run, not pelmora over TLS with its own TCP lane.
    auto p = tls_pair(runs, pelmora, field), w = tls_pair(runs, "websockify", field);
    return {scenario,
            figure,
            fmt(p.tls, decimals),
            fmt(w.tls, decimals),
            bare_ratio(paired_ratio(runs, pelmora + "-tls", "websockify-tls", field)),
            fmt(p.plain, decimals),
            added(p, decimals, unit),
            fmt(w.plain, decimals),
            added(w, decimals, unit),
            "",
            no_verdict};
}

// The goals: down CPU per GiB within plain pelmora's plus one pass of
// AES-GCM (on loopback and the targeted link), and the rtt p50 within 0.8×
// websockify's over TLS (on loopback, where the plain rtt targets are set).
// `pelmora` is the lane of the pelmora the rows are of: "pelmora", or the
// one of --chunk-lane.
std::vector<TlsRow> tls_rows(const std::string& pelmora, const RelayFigures& f, const LanLink* link,
                             const CipherRun& aes)
{
    std::vector<TlsRow> rows;
    const std::string tls = pelmora + "-tls";
    // TLS down is targeted on loopback and on the 1 Gbit/s link. The rtt target below is set on
    // loopback only.
    bool targeted = !link || targeted_link(link);
    // A section is written when either TLS lane has an entry in the map, even if the other is
    // missing.
    if (f.down.count(tls) || f.down.count("websockify-tls")) {
        rows.push_back(tls_row(pelmora, "1 down", "MB/s", f.down, &DownRun::mbps, 0, "MB/s"));
        TlsRow cpu = tls_row(pelmora, "1 down", link ? "relay CPU s per GiB at the link's rate" : "relay CPU s per GiB",
                             f.down, &DownRun::cpu_s_per_gib, 2, "s/GiB");
        auto p = tls_pair(f.down, pelmora, &DownRun::cpu_s_per_gib);
        // The allowance is pelmora's own TCP cost plus one AES-GCM pass. For example, 0.40 + 0.25
        // = 0.65, so TLS at 0.60 gives "met: 0.60 ≤ 0.40 + 0.25". A NaN anywhere in the sum gives
        // a dash.
        double bound = p.plain + aes.cpu_s_per_gib;
        if (targeted) {
            cpu.target = "≤ its own over TCP + AES-128-GCM's";
            cpu.verdict = std::isnan(bound) ? no_verdict
                                            : verdict(p.tls, p.tls <= bound,
                                                      fmt(p.tls, 2) + (p.tls <= bound ? " ≤ " : " > ") +
                                                          fmt(p.plain, 2) + " + " + fmt(aes.cpu_s_per_gib, 2));
        }
        rows.push_back(cpu);
        auto records = [&](const std::string& lane) {
            return fmt(median_of(f.down, lane, &DownRun::tls_records_per_message), 2);
        };
        auto cipher = [&](const std::string& lane) {
            auto it = f.down.find(lane);
            // The cipher suite is read from the lane's first run only.
            return it == f.down.end() || it->second.empty() ? std::string("—") : it->second.front().tls_cipher;
        };
        rows.push_back({"1 down", "TLS records per WebSocket message", records(tls), records("websockify-tls"), "", "",
                        "", "", "", "", no_verdict});
        rows.push_back(
            {"1 down", "cipher suite", cipher(tls), cipher("websockify-tls"), "", "", "", "", "", "", no_verdict});
    }
    if (f.up.count(tls) || f.up.count("websockify-tls")) {
        rows.push_back(tls_row(pelmora, "2 up", "MB/s, 64 KiB messages", f.up, &UpRun::mbps, 0, "MB/s"));
        rows.push_back(tls_row(pelmora, "2 up", link ? "relay CPU s per GiB at the link's rate" : "relay CPU s per GiB",
                               f.up, &UpRun::cpu_s_per_gib, 2, "s/GiB"));
    }
    if (f.rtt_us.count(tls) || f.rtt_us.count("websockify-tls")) {
        TlsRow p50 = tls_row(pelmora, "3 rtt", "p50 µs, 16 B", f.rtt_us, &Quantiles::p50, 1, "µs");
        double pv = median_of(f.rtt_us, tls, &Quantiles::p50);
        double wv = median_of(f.rtt_us, "websockify-tls", &Quantiles::p50);
        // This rtt target applies on loopback only.
        if (!link) {
            p50.target = "≤ 0.8× websockify's over TLS";
            p50.verdict = std::isnan(wv) ? no_verdict : verdict(pv, pv <= 0.8 * wv, ratio(pv, wv, "websockify-tls"));
        }
        rows.push_back(p50);
        rows.push_back(tls_row(pelmora, "3 rtt", "p99 µs, 16 B", f.rtt_us, &Quantiles::p99, 1, "µs"));
    }
    // The paced rows over TLS carry no targets.
    if (f.paced_ms.count(tls) || f.paced_ms.count("websockify-tls"))
        for (auto [name, field] :
             {std::pair{"p50", &Quantiles::p50}, {"p99", &Quantiles::p99}, {"max", &Quantiles::max}})
            rows.push_back(
                tls_row(pelmora, "4 paced", std::string("client→server ") + name + " ms", f.paced_ms, field, 2, "ms"));
    return rows;
}

// The pelmoras of the run: the default one and, with --chunk-lane, the one
// with relay_chunk_size, each with what sets it apart.
std::vector<std::pair<std::string, std::string>> pelmoras(const Options& opt)
{
    // The default pelmora has an empty key, which callers use to leave its label without a suffix.
    std::vector<std::pair<std::string, std::string>> v{{"pelmora", ""}};
    if (opt.chunk_lane) v.emplace_back(opt.chunk_lane_name(), "relay_chunk_size = " + std::to_string(opt.chunk_lane));
    return v;
}

void print_tls(std::ostream& out, const Options& opt, const Figures& figures)
{
    struct Part {
        std::string network;
        std::vector<TlsRow> rows;
    };
    std::vector<Part> parts;
    // Parts are grouped by pelmora first, then by network: loopback, then each link in order.
    for (const auto& [lane, key] : pelmoras(opt)) {
        std::string with = key.empty() ? "" : ", " + key;
        if (auto rows = tls_rows(lane, figures.loopback, nullptr, figures.aes_gcm); !rows.empty())
            parts.push_back({"loopback" + with, std::move(rows)});
        for (const auto& l : figures.lan)
            if (auto rows = tls_rows(lane, l.figures, &l.link, figures.aes_gcm); !rows.empty())
                parts.push_back({l.link.name + with, std::move(rows)});
    }
    // If no pelmora on any network has TLS rows, the TLS section is omitted entirely, including
    // its prose.
    if (parts.empty()) return;
    const CipherRun& aes = figures.aes_gcm;
    // The AES-GCM baseline is described only when it was measured; otherwise the problem text is
    // printed.
    out << "\nTLS lane: pelmora with `https = true` and websockify with `--cert`/`--key` on the certificate that "
           "pelmora made, each beside the same relay over TCP in the same run; the client offers TLS 1.3 and 1.2, "
           "AES-128-GCM first, as browsers do. \"TLS adds\" is the figure over TLS less the same relay's over TCP, "
           "in the figure's own unit. "
        << (aes.problem.empty()
                ? "AES-128-GCM on this CPU (`" + aes.command + "`, one core, CPU time): " + fmt(aes.bytes_per_s / 1e6) +
                      " MB/s, " + fmt(aes.cpu_s_per_gib, 3) + " CPU s per GiB."
                : "AES-128-GCM not measured: " + aes.problem + ".")
        << "\n\n"
        << "| network | scenario | figure | pelmora TLS | websockify TLS | pelmora TLS ÷ websockify TLS | pelmora TCP "
           "| "
           "TLS adds to pelmora | websockify TCP | TLS adds to websockify | target | verdict |\n"
        << "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---|---|\n";
    for (const auto& [name, rows] : parts)
        for (const auto& r : rows)
            out << "| " << name << " | " << r.scenario << " | " << r.figure << " | " << r.pelmora_tls << " | "
                << r.websockify_tls << " | " << r.ratio << " | " << r.pelmora << " | " << r.pelmora_adds << " | "
                << r.websockify << " | " << r.websockify_adds << " | " << r.target << " | " << r.verdict << " |\n";
}

// The summary: every figure both relays have, pelmora's over websockify's,
// for the default pelmora and the one of --chunk-lane.
struct SummaryRow {
    std::string network, figure, better;
    // Each entry is a ratio or NaN, in the same order as pelmoras(opt). print_summary prints one
    // column per pelmora, so every row needs that many entries.
    std::vector<double> ratios;  // one per pelmora of the run
};

std::vector<SummaryRow> summary_rows(const Options& opt, const Figures& figures)
{
    std::vector<SummaryRow> rows;
    const auto relays = pelmoras(opt);
    // pelmora's figure over websockify's, for each pelmora; `suffix` "-tls" for the TLS lanes.
    auto add = [&](const std::string& network, const std::string& figure, const char* better, const auto& runs,
                   auto field, const std::string& suffix = "") {
        // A row is kept only if at least one pelmora has a ratio, so figures that were not
        // measured drop out of the summary.
        SummaryRow r{network, figure, better, {}};
        bool any = false;
        for (const auto& [lane, key] : relays) {
            r.ratios.push_back(paired_ratio(runs, lane + suffix, "websockify" + suffix, field));
            any = any || !std::isnan(r.ratios.back());
        }
        if (any) rows.push_back(r);
    };
    auto relay_figures = [&](const std::string& network, const RelayFigures& f) {
        add(network, "down MB/s", "higher", f.down, &DownRun::mbps);
        add(network, "down relay CPU s per GiB", "lower", f.down, &DownRun::cpu_s_per_gib);
        add(network, "up MB/s", "higher", f.up, &UpRun::mbps);
        add(network, "up relay CPU s per GiB", "lower", f.up, &UpRun::cpu_s_per_gib);
        add(network, "rtt p50 µs", "lower", f.rtt_us, &Quantiles::p50);
        add(network, "rtt p99 µs", "lower", f.rtt_us, &Quantiles::p99);
        add(network, "paced p99 ms", "lower", f.paced_ms, &Quantiles::p99);
        // Lambdas reach the quantile nested inside a direction, which a single member pointer
        // cannot.
        add(network, "stream: input client→server p99 ms", "lower", f.stream,
            [](const StreamRun& r) { return r.to_server_ms.p99; });
        add(network, "stream: answers server→client p99 ms", "lower", f.stream,
            [](const StreamRun& r) { return r.to_client_ms.p99; });
        add(network, "stream: the screen stream MB/s", "higher", f.stream, &StreamRun::mbps);
        add(network, "TLS: down MB/s", "higher", f.down, &DownRun::mbps, "-tls");
        add(network, "TLS: down relay CPU s per GiB", "lower", f.down, &DownRun::cpu_s_per_gib, "-tls");
        // What TLS adds to each relay's down CPU, where it adds to both.
        SummaryRow adds{network, "TLS: down relay CPU s per GiB that TLS adds", "lower", {}};
        auto w = tls_pair(f.down, "websockify", &DownRun::cpu_s_per_gib);
        for (const auto& [lane, key] : relays) {
            auto p = tls_pair(f.down, lane, &DownRun::cpu_s_per_gib);
            adds.ratios.push_back(p.adds() > 0 && w.adds() > 0 ? p.adds() / w.adds() : no_figure);
        }
        if (std::any_of(adds.ratios.begin(), adds.ratios.end(), [](double v) { return !std::isnan(v); }))
            rows.push_back(adds);
        add(network, "TLS: up MB/s", "higher", f.up, &UpRun::mbps, "-tls");
        add(network, "TLS: up relay CPU s per GiB", "lower", f.up, &UpRun::cpu_s_per_gib, "-tls");
        add(network, "TLS: rtt p50 µs", "lower", f.rtt_us, &Quantiles::p50, "-tls");
        add(network, "TLS: paced p99 ms", "lower", f.paced_ms, &Quantiles::p99, "-tls");
    };
    // Loopback rows come first, then each link's rows in the order of figures.lan.
    relay_figures("loopback", figures.loopback);
    for (const auto& l : figures.lan) relay_figures(l.link.name, l.figures);

    if (!figures.jitter.empty()) {
        SummaryRow r{"loopback", "jitter: paced p99 ms, worst round", "lower", {}};
        double wv = worst_round(figures, "websockify", &Quantiles::p99);
        // This is a plain ratio of worst rounds, not paired by repetition. Whether the row is kept
        // depends only on the default pelmora's ratio.
        for (const auto& [lane, key] : relays) r.ratios.push_back(worst_round(figures, lane, &Quantiles::p99) / wv);
        if (!std::isnan(r.ratios.front())) rows.push_back(r);
    }
    for (const auto& [n, runs] : figures.many) {
        // Crowds without websockify have nothing to divide by and are skipped.
        if (!runs.count("websockify")) continue;
        std::string label = "many, " + std::to_string(opened_by(runs, "pelmora", n)) + " relays (websockify " +
                            std::to_string(opened_by(runs, "websockify", n)) + "): ";
        // The crowd of many is pelmora's default alone.
        auto only_default = [&](const std::string& figure, const char* better, double CrowdRun::*field) {
            SummaryRow r{"loopback", label + figure, better, {paired_ratio(runs, "pelmora", "websockify", field)}};
            // The row is padded with no_figure up to one entry per pelmora, so the chunk-lane
            // columns print dashes.
            r.ratios.resize(relays.size(), no_figure);
            rows.push_back(r);
        };
        only_default("opened per s", "higher", &CrowdRun::per_s);
        only_default("KiB per relay", "lower", &CrowdRun::kib_per_relay);
        only_default("relay CPU µs per open", "lower", &CrowdRun::cpu_us_per_open);
    }
    if (!figures.browser.empty()) {
        double pv = browser_figure(first_browser_run(figures, "pelmora"), &Quantiles::p99);
        double wv = browser_figure(first_browser_run(figures, "websockify"), &Quantiles::p99);
        // A single-run ratio. A failed run on either side makes it NaN, and the row is then
        // dropped.
        SummaryRow r{"loopback", "browser: gap between pointer arrivals p99 ms", "lower", {pv / wv}};
        r.ratios.resize(relays.size(), no_figure);
        if (!std::isnan(r.ratios.front())) rows.push_back(r);
    }
    return rows;
}

// --pelmora-config's lines, "; " between them.
std::string config_lines(const Options& opt)
{
    std::string config;
    std::istringstream lines(opt.pelmora_config);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) config += (config.empty() ? "" : "; ") + line;
    return config;
}

void print_summary(std::ostream& out, const Options& opt, const Figures& figures)
{
    auto rows = summary_rows(opt, figures);
    // With nothing to compare, no summary heading is printed either.
    if (rows.empty()) return;
    std::string config = config_lines(opt);
    out << "\nSummary: pelmora's figure ÷ websockify's, the median over the repetitions of each repetition's ratio "
           "(the lanes run in turns within a repetition); below 1.0 is pelmora's gain where lower is better, above "
           "1.0 where higher is. A dash: the run did not measure it.\n\n"
        << "| network | figure | better | " << (config.empty() ? "pelmora (default)" : "pelmora (`" + config + "`)")
        << " ÷ websockify |";
    // Extra columns are added for each further pelmora, labelled with its key, in the same order
    // as SummaryRow::ratios.
    for (std::size_t i = 1; i < pelmoras(opt).size(); ++i)
        out << " pelmora (`" << pelmoras(opt)[i].second << "`) ÷ websockify |";
    out << "\n|---|---|---|";
    // One right-aligned column per pelmora, matching the ratios written on each row.
    for (std::size_t i = 0; i < pelmoras(opt).size(); ++i) out << "---:|";
    out << "\n";
    for (const auto& r : rows) {
        out << "| " << r.network << " | " << r.figure << " | " << r.better << " |";
        for (double v : r.ratios) out << " " << bare_ratio(v) << " |";
        out << "\n";
    }
}

// The lanes that have a figure in the run, with what each is, in one line.
std::string legend(const Options& opt, const Figures& f)
{
    // Only lanes with at least one run in any scenario are described, so the legend never names a
    // lane that has no figures.
    std::set<std::string> seen;
    auto take = [&](const auto& runs) {
        for (const auto& [lane, v] : runs)
            if (!v.empty()) seen.insert(lane);
    };
    auto take_relay = [&](const RelayFigures& r) {
        // The comma operator simply runs the five take calls in turn.
        take(r.down), take(r.up), take(r.rtt_us), take(r.paced_ms), take(r.stream);
    };
    take_relay(f.loopback);
    for (const auto& l : f.lan) take_relay(l.figures);
    take(f.jitter);
    for (const auto& [n, runs] : f.many) take(runs);
    for (const auto& [key, runs] : f.statics.requests_per_s) take(runs);
    take(f.browser);
    // The order of this list is the order of the legend, whatever order the lanes were seen in.
    std::vector<std::pair<std::string, std::string>> known{
        {"direct", "client to fake server with nothing between"},
        {"fwd", "the bare 4 KiB-per-read TCP forwarder in the tool, Nagle on"},
        {"fwd-nodelay", "the same with TCP_NODELAY on both sockets"},
        {"pelmora", (opt.pelmora.ends_with("/build/pelmora") ? std::string("build/pelmora") : opt.pelmora) +
                        (opt.pelmora_config.empty() ? "" : ", with --pelmora-config")},
        {"websockify", "Debian's websockify, default options"},
        {"nginx", "Debian's nginx-light serving the same noVNC tree"},
    };
    if (opt.chunk_lane)
        known.insert(known.begin() + 4, {opt.chunk_lane_name(),
                                         "the same pelmora with relay_chunk_size = " + std::to_string(opt.chunk_lane)});
    std::string s;
    for (const auto& [lane, what] : known)
        if (seen.count(lane)) s += (s.empty() ? "" : "; ") + lane + ": " + what;
    return s;
}

// The scenarios that have figures in the run, in the report's words; down,
// up, rtt and paced only where they were asked for themselves, not only as
// part of tls.
std::string measured_scenarios(const Options& opt, const Figures& f)
{
    std::vector<std::string> v;
    // A relay scenario counts only if it was asked for and has runs on loopback or on some link.
    // The member pointer selects which map of RelayFigures to look in.
    auto relay = [&](const char* scenario, auto member) {
        if (!opt.wanted(scenario)) return false;
        if (!(f.loopback.*member).empty()) return true;
        for (const auto& l : f.lan)
            if (!(l.figures.*member).empty()) return true;
        return false;
    };
    if (relay("down", &RelayFigures::down)) v.push_back("down");
    if (relay("up", &RelayFigures::up)) v.push_back("up");
    if (relay("rtt", &RelayFigures::rtt_us)) v.push_back("rtt");
    if (relay("paced", &RelayFigures::paced_ms)) v.push_back("paced");
    if (relay("stream", &RelayFigures::stream)) v.push_back("stream");
    if (!f.jitter.empty()) v.push_back("jitter");
    if (!f.many.empty()) v.push_back("many");
    if (!f.statics.requests_per_s.empty()) v.push_back("static");
    if (!f.memory.empty()) v.push_back("memory");
    if (!f.browser.empty()) v.push_back("browser");
    bool tls = false;
    // Only the down and rtt maps are checked for a "-tls" lane with runs.
    auto has_tls = [&](const RelayFigures& r) {
        for (const auto& [lane, runs] : r.down) tls = tls || (lane.ends_with("-tls") && !runs.empty());
        for (const auto& [lane, runs] : r.rtt_us) tls = tls || (lane.ends_with("-tls") && !runs.empty());
    };
    has_tls(f.loopback);
    for (const auto& l : f.lan) has_tls(l.figures);
    if (tls) v.push_back("tls (down, up, rtt and paced over TLS, beside TCP)");
    std::string s;
    for (const auto& name : v) s += (s.empty() ? "" : ", ") + name;
    // Names the networks. "loopback and" appears only if loopback has figures for some relay
    // scenario. For example, " (loopback and the LAN link x)".
    if (!f.lan.empty()) {
        const RelayFigures& o = f.loopback;
        bool loopback =
            !o.down.empty() || !o.up.empty() || !o.rtt_us.empty() || !o.paced_ms.empty() || !o.stream.empty();
        std::string links;
        for (const auto& l : f.lan) links += (links.empty() ? "" : ", ") + l.link.name;
        s += std::string(" (") + (loopback ? "loopback and " : "") +
             (f.lan.size() == 1 ? "the LAN link " : "the LAN links ") + links + ")";
    }
    return s;
}

std::string machine_line()
{
    utsname u{};
    uname(&u);
    std::string cpu;
    std::istringstream in(read_file("/proc/cpuinfo"));
    // Takes the first "model name" line and the text after ": ". Without such a line, the CPU name
    // is left empty.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    // Total RAM is the product of page count and page size, converted with GiB.
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    char when[64];
    std::time_t t = std::time(nullptr);
    // Uses gmtime, so the stamp is in UTC, matching the "UTC" in the format string.
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
    return std::string(when) + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores (" + cpu + "), " +
           fmt(static_cast<double>(pages) * page / GiB, 0) + " GiB RAM, Linux " + u.release;
}

}  // namespace

void print_report(std::ostream& out, const Options& opt, const Figures& figures)
{
    // Rows for the main loopback table are collected first, in this order, and the table is
    // printed after the descriptive lines.
    std::vector<Row> rows;
    const RelayFigures& loop = figures.loopback;
    relay_rows(opt, loop, nullptr, rows);
    many_rows(opt, figures, rows);
    static_rows(opt, figures, rows);
    memory_rows(opt, figures, rows);
    browser_rows(figures, rows);
    stream_rows(opt, loop, nullptr, rows);
    jitter_rows(opt, figures, rows);

    // What ran, and nothing that did not.
    out << "Run of " << machine_line() << "; medians of " << opt.reps
        << (opt.reps == 1 ? " repetition" : " repetitions")
        << (figures.browser.empty() ? "" : " (the browser scenario: one run per relay)") << ".\n";
    std::string measured = measured_scenarios(opt, figures);
    if (!measured.empty()) out << "Scenarios measured: " << measured << ".\n";
    // The Lanes line is written only when some lane was measured.
    if (std::string lanes = legend(opt, figures); !lanes.empty()) out << "Lanes: " << lanes << ". MB = 10^6 bytes.\n";
    if (!opt.pelmora_config.empty())
        out << "Every pelmora of the run has `" << config_lines(opt) << "` in its config.toml.\n";
    // Without rows, the main table and its header are left out.
    if (!rows.empty()) {
        out << "\n";
        print_header(out, false);
        print_rows(out, rows);
    }

    // A LAN problem is reported even when there are no link figures.
    if (!figures.lan_problem.empty()) out << "\nLAN lane: not measured, " << figures.lan_problem << ".\n";
    if (!figures.lan.empty()) {
        std::string rates;
        for (const auto& l : figures.lan)
            rates += (rates.empty() ? "" : ", ") + std::to_string(l.link.rate_mbit) + " Mbit/s (" + l.link.name + ")";
        out << "\nLAN lane: the client in a network namespace of its own, the relays and fake servers in another, "
               "joined by a veth pair with MTU 1500 per link, each direction shaped by tbf to "
            << rates << "; no added delay (this kernel has no netem)."
            << (opt.wanted("down") || opt.wanted("up") || opt.wanted("tls")
                    ? " Down and up move " + fmt(opt.lan_seconds, 1) + " s at the link's rate."
                    : "")
            << "\n";
        // A single header serves all the links. It is printed before the first link that has rows,
        // and each row carries its link's name.
        bool header = false;
        for (const auto& l : figures.lan) {
            std::vector<Row> link_rows;
            relay_rows(opt, l.figures, &l.link, link_rows);
            stream_rows(opt, l.figures, &l.link, link_rows);
            if (!link_rows.empty() && !header) {
                out << "\n";
                print_header(out, true);
                header = true;
            }
            // A link with no rows prints nothing.
            print_rows(out, link_rows, l.link.name);
        }
    }
    print_tls(out, opt, figures);
    if (!figures.jitter.empty()) {
        out << "\nJitter after a busy relay, round by round (rtt, then paced input on the same long-lived relay, "
               "that lane alone): paced client→server ms; the relay's run-queue wait per time slice; the share of "
               "the paced run in which some task on the machine waited for a CPU.\n\n"
               "| round | lane | rtt p50 µs | paced p50 ms | paced p99 ms | paced max ms | relay's run-queue wait µs "
               "per slice | machine CPU pressure |\n"
               "|---|---|---:|---:|---:|---:|---:|---:|\n";
        // The number of rows is the largest round count of any lane. Lanes with fewer rounds skip
        // the missing ones.
        std::size_t rounds = 0;
        for (const auto& [lane, runs] : figures.jitter) rounds = std::max(rounds, runs.size());
        // Output is round by round, with lanes in a fixed order within each round, so one round's
        // lanes sit together.
        for (std::size_t i = 0; i < rounds; ++i)
            for (const auto& lane : others(opt, {"direct", "fwd-nodelay", "pelmora", "websockify"})) {
                auto it = figures.jitter.find(lane);
                if (it == figures.jitter.end() || i >= it->second.size()) continue;
                const JitterRun& r = it->second[i];
                // cpu_pressure is a share, shown as a percentage with one decimal.
                out << "| " << i + 1 << " | " << lane << " | " << fmt(r.rtt_p50_us, 1) << " | "
                    << fmt(r.paced_ms.p50, 3) << " | " << fmt(r.paced_ms.p99, 2) << " | " << fmt(r.paced_ms.max, 2)
                    << " | " << fmt(r.relay_wait_us, 1) << " | " << fmt(100 * r.cpu_pressure, 1) << " % |\n";
            }
    }
    // The summary comes last and the stream is flushed, so the whole report is written out before
    // returning.
    print_summary(out, opt, figures);
    out << std::flush;
}

}  // namespace bench
