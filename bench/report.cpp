// The report's tables (report.hpp).
#include "report.hpp"

#include <ctime>
#include <ostream>
#include <sstream>
#include <optional>
#include <thread>

#include <sys/utsname.h>
#include <unistd.h>

#include "processes.hpp"

namespace bench {

namespace {

struct Row {
    std::string scenario, figure, pelmora, baselines, ratio, target, verdict;
};

// The LAN table has the link's name in a first column.
void print_header(std::ostream& out, bool with_link)
{
    out << (with_link ? "| link " : "") << "| scenario | figure | pelmora | baselines (same run) | ratio | target | verdict |\n"
        << (with_link ? "|---" : "") << "|---|---|---:|---|---|---|---|\n";
}

void print_rows(std::ostream& out, const std::vector<Row>& rows, const std::string& link = "")
{
    for (auto& r : rows)
        out << (link.empty() ? "" : "| " + link + " ") << "| " << r.scenario << " | " << r.figure << " | " << r.pelmora
            << " | " << r.baselines << " | " << r.ratio << " | " << r.target << " | " << r.verdict << " |\n";
}

const std::string no_verdict = "—";

// "met" or "missed", with the part missed when a target has two; a dash when
// pelmora's figure is missing.
std::string verdict(double figure, bool met, const std::string& missed_part = "")
{
    if (std::isnan(figure)) return no_verdict;
    if (met) return "met";
    return missed_part.empty() ? "missed" : "missed (" + missed_part + ")";
}

std::string ratio(double a, double b, const std::string& of)
{
    if (std::isnan(a) || std::isnan(b) || b == 0) return "—";
    return fmt(a / b, 2) + "× " + of;
}

// "direct 12 · fwd 34" over the lanes that have the figure.
template <class Runs, class Field>
std::string baselines(const Runs& runs, std::initializer_list<const char*> lanes, Field field, int decimals)
{
    std::string s;
    for (const char* lane : lanes) {
        double v = median_of(runs, lane, field);
        if (std::isnan(v)) continue;
        s += (s.empty() ? "" : " · ") + std::string(lane) + " " + fmt(v, decimals);
    }
    return s;
}

// The LAN lane's targets are set for the 1 Gbit/s link.
bool targeted_link(const LanLink* link)
{
    return link && link->rate_mbit == 1000;
}

void down_rows(const RelayFigures& f, const LanLink* link, std::vector<Row>& rows)
{
    if (f.down.empty()) return;
    auto m = [&](const char* lane, auto field) { return median_of(f.down, lane, field); };
    double pv = m("pelmora", &DownRun::mbps);
    if (!link) {
        double fv = m("fwd", &DownRun::mbps);
        rows.push_back({"1 down", "MB/s", fmt(pv), baselines(f.down, {"direct", "fwd", "websockify"}, &DownRun::mbps, 0),
                        ratio(pv, fv, "fwd"), "≥ 1.0× fwd", verdict(pv, pv >= fv)});
        rows.push_back({"1 down", "messages/s (fwd: reads/s)", fmt(m("pelmora", &DownRun::messages_per_s)),
                        baselines(f.down, {"fwd", "websockify"}, &DownRun::messages_per_s, 0),
                        ratio(m("pelmora", &DownRun::messages_per_s), m("fwd", &DownRun::messages_per_s), "fwd"), "",
                        no_verdict});
        double pc = m("pelmora", &DownRun::cpu_s_per_gib), fc = m("fwd", &DownRun::cpu_s_per_gib);
        rows.push_back({"1 down", "relay CPU s per GiB", fmt(pc, 2),
                        baselines(f.down, {"fwd", "websockify"}, &DownRun::cpu_s_per_gib, 2), ratio(pc, fc, "fwd"),
                        "≤ 1.1× fwd", verdict(pc, pc <= 1.1 * fc)});
        return;
    }
    bool targeted = targeted_link(link);
    double wv = m("websockify", &DownRun::mbps);
    rows.push_back({"1 down", "MB/s", fmt(pv),
                    baselines(f.down, {"direct", "fwd", "fwd-nodelay", "websockify"}, &DownRun::mbps, 0),
                    ratio(pv, wv, "websockify"), targeted ? "≥ 0.95× websockify" : "",
                    targeted && !std::isnan(wv) ? verdict(pv, pv >= 0.95 * wv) : no_verdict});
    auto share = [rate = link->bytes_per_s()](const DownRun& r) { return r.mbps * 1e6 / rate; };
    rows.push_back({"1 down", "share of the link's rate", fmt(share({pv}), 3),
                    baselines(f.down, {"direct", "fwd", "fwd-nodelay", "websockify"}, share, 3), "", "", no_verdict});
    double pc = m("pelmora", &DownRun::cpu_s_per_gib), nc = m("fwd-nodelay", &DownRun::cpu_s_per_gib);
    rows.push_back({"1 down", "relay CPU s per GiB at the link's rate", fmt(pc, 2),
                    baselines(f.down, {"fwd", "fwd-nodelay", "websockify"}, &DownRun::cpu_s_per_gib, 2),
                    ratio(pc, nc, "fwd-nodelay"), targeted ? "≤ 1.1× fwd-nodelay" : "",
                    targeted && !std::isnan(nc) ? verdict(pc, pc <= 1.1 * nc) : no_verdict});
}

void up_rows(const RelayFigures& f, const LanLink* link, std::vector<Row>& rows)
{
    if (f.up.empty()) return;
    double pv = median_of(f.up, "pelmora", &UpRun::mbps), dv = median_of(f.up, "direct", &UpRun::mbps);
    double pc = median_of(f.up, "pelmora", &UpRun::cpu_s_per_gib);
    if (!link) {
        rows.push_back({"2 up", "MB/s, 64 KiB messages", fmt(pv),
                        baselines(f.up, {"direct", "fwd", "websockify"}, &UpRun::mbps, 0), ratio(pv, dv, "direct"),
                        "≥ 0.3× direct", verdict(pv, pv >= 0.3 * dv)});
        rows.push_back({"2 up", "relay CPU s per GiB", fmt(pc, 2), baselines(f.up, {"fwd", "websockify"}, &UpRun::cpu_s_per_gib, 2),
                        ratio(pc, median_of(f.up, "fwd", &UpRun::cpu_s_per_gib), "fwd"), "", no_verdict});
        return;
    }
    const auto lanes = {"direct", "fwd", "fwd-nodelay", "websockify"};
    rows.push_back({"2 up", "MB/s, 64 KiB messages", fmt(pv), baselines(f.up, lanes, &UpRun::mbps, 0),
                    ratio(pv, median_of(f.up, "websockify", &UpRun::mbps), "websockify"), "", no_verdict});
    auto share = [rate = link->bytes_per_s()](const UpRun& r) { return r.mbps * 1e6 / rate; };
    rows.push_back({"2 up", "share of the link's rate", fmt(share({pv}), 3), baselines(f.up, lanes, share, 3), "", "",
                    no_verdict});
    rows.push_back({"2 up", "relay CPU s per GiB at the link's rate", fmt(pc, 2),
                    baselines(f.up, {"fwd", "fwd-nodelay", "websockify"}, &UpRun::cpu_s_per_gib, 2),
                    ratio(pc, median_of(f.up, "fwd-nodelay", &UpRun::cpu_s_per_gib), "fwd-nodelay"), "", no_verdict});
}

void rtt_rows(const RelayFigures& f, const LanLink* link, std::vector<Row>& rows)
{
    if (f.rtt_us.empty()) return;
    auto m = [&](const char* lane, auto field) { return median_of(f.rtt_us, lane, field); };
    double p50 = m("pelmora", &Quantiles::p50), d50 = m("direct", &Quantiles::p50);
    double nd50 = m("fwd-nodelay", &Quantiles::p50), ws50 = m("websockify", &Quantiles::p50);
    double over = p50 - d50, nd_over = nd50 - d50;
    const auto lanes = {"direct", "fwd", "fwd-nodelay", "websockify"};
    // The targets are set on loopback; a LAN link shows the same figures.
    bool targeted = !link;
    rows.push_back({"3 rtt", "p50 µs, 16 B: overhead over direct", fmt(p50, 1), baselines(f.rtt_us, lanes, &Quantiles::p50, 1),
                    "+" + fmt(over, 1) + " µs = " + ratio(over, nd_over, "fwd-nodelay's +" + fmt(nd_over, 1) + " µs"),
                    targeted ? "≤ 1.5× fwd-nodelay's overhead" : "",
                    targeted ? verdict(p50, over <= 1.5 * nd_over) : no_verdict});
    rows.push_back({"3 rtt", "p50 µs, 16 B: against websockify", fmt(p50, 1), "websockify " + fmt(ws50, 1),
                    ratio(p50, ws50, "websockify"), targeted ? "≤ 0.8× websockify" : "",
                    !targeted || std::isnan(ws50) ? no_verdict : verdict(p50, p50 <= 0.8 * ws50)});
    rows.push_back({"3 rtt", "p99 µs", fmt(m("pelmora", &Quantiles::p99), 1), baselines(f.rtt_us, lanes, &Quantiles::p99, 1),
                    ratio(m("pelmora", &Quantiles::p99), p50, "own p50"), "", no_verdict});
    rows.push_back({"3 rtt", "max µs", fmt(m("pelmora", &Quantiles::max), 0), baselines(f.rtt_us, lanes, &Quantiles::max, 0),
                    "", "", no_verdict});
}

void paced_rows(const RelayFigures& f, const LanLink* link, std::vector<Row>& rows)
{
    if (f.paced_ms.empty()) return;
    for (auto [name, field] : {std::pair{"p50", &Quantiles::p50}, {"p99", &Quantiles::p99}, {"max", &Quantiles::max}}) {
        double pv = median_of(f.paced_ms, "pelmora", field), nd = median_of(f.paced_ms, "fwd-nodelay", field);
        Row row{"4 paced", std::string("client→server ") + name + " ms", fmt(pv, 2),
                baselines(f.paced_ms, {"direct", "fwd", "fwd-nodelay", "websockify"}, field, 2),
                ratio(pv, nd, "fwd-nodelay"), "", no_verdict};
        if (field == &Quantiles::p99 && !link) {
            bool under_1ms = pv <= 1.0, under_2x = pv <= 2.0 * nd;
            row.target = "≤ 1 ms and ≤ 2× fwd-nodelay";
            row.verdict = verdict(pv, under_1ms && under_2x,
                                  !under_1ms && !under_2x ? "both" : !under_1ms ? "> 1 ms" : "> 2× fwd-nodelay");
        }
        rows.push_back(row);
    }
}

void stream_rows(const RelayFigures& f, const LanLink* link, std::vector<Row>& rows)
{
    if (f.stream.empty()) return;
    const auto lanes = {"direct", "fwd-nodelay", "websockify"};
    for (auto [way, of] : {std::pair{"client→server", &StreamRun::to_server_ms}, {"server→client", &StreamRun::to_client_ms}}) {
        for (auto [name, field] : {std::pair{"p50", &Quantiles::p50}, {"p99", &Quantiles::p99}, {"max", &Quantiles::max}}) {
            auto get = [of, field](const StreamRun& r) { return r.*of.*field; };
            double pv = median_of(f.stream, "pelmora", get), wv = median_of(f.stream, "websockify", get);
            Row row{"8 stream", std::string(way) + " " + name + " ms", fmt(pv, 2), baselines(f.stream, lanes, get, 2),
                    ratio(pv, wv, "websockify"), "", no_verdict};
            if (of == &StreamRun::to_server_ms && field == &Quantiles::p99) {
                bool under_ws = !std::isnan(wv) && pv <= wv;
                if (!link) {
                    bool under_1ms = pv <= 1.0;
                    row.target = "≤ 1 ms and ≤ websockify";
                    row.verdict = verdict(pv, under_1ms && under_ws,
                                          !under_1ms && !under_ws ? "both" : !under_1ms ? "> 1 ms" : "> websockify");
                } else {
                    row.target = "≤ websockify";
                    row.verdict = std::isnan(wv) ? no_verdict : verdict(pv, under_ws);
                }
            }
            rows.push_back(row);
        }
    }
    double pv = median_of(f.stream, "pelmora", &StreamRun::mbps);
    rows.push_back({"8 stream", "the screen stream meanwhile, MB/s", fmt(pv), baselines(f.stream, lanes, &StreamRun::mbps, 0),
                    ratio(pv, median_of(f.stream, "websockify", &StreamRun::mbps), "websockify"), "", no_verdict});
}

// The worst of the rounds, and how many rounds went over 1 ms.
void jitter_rows(const Figures& f, std::vector<Row>& rows)
{
    if (f.jitter.empty()) return;
    auto worst = [&](const char* lane, double Quantiles::*field) {
        auto it = f.jitter.find(lane);
        if (it == f.jitter.end() || it->second.empty()) return no_figure;
        double w = 0;
        for (const auto& r : it->second) w = std::max(w, r.paced_ms.*field);
        return w;
    };
    auto worst_of = [&](double Quantiles::*field, int decimals) {
        std::string s;
        for (const char* lane : {"direct", "fwd-nodelay", "websockify"})
            if (!std::isnan(worst(lane, field))) s += (s.empty() ? "" : " · ") + std::string(lane) + " " + fmt(worst(lane, field), decimals);
        return s;
    };
    auto it = f.jitter.find("pelmora");
    int rounds = it == f.jitter.end() ? 0 : static_cast<int>(it->second.size());
    int over = 0;
    if (it != f.jitter.end())
        for (const auto& r : it->second) over += r.paced_ms.p99 > 1.0;
    double pv = worst("pelmora", &Quantiles::p99);
    rows.push_back({"9 jitter", "paced p99 ms after 20,000 round trips, worst of " + std::to_string(rounds) + " rounds",
                    fmt(pv, 2), worst_of(&Quantiles::p99, 2), std::to_string(over) + " of " + std::to_string(rounds) + " rounds > 1 ms",
                    "≤ 1 ms in every round", verdict(pv, over == 0)});
    rows.push_back({"9 jitter", "paced max ms after 20,000 round trips, worst of " + std::to_string(rounds) + " rounds",
                    fmt(worst("pelmora", &Quantiles::max), 2), worst_of(&Quantiles::max, 2), "", "", no_verdict});
}

void many_rows(const Options& opt, const Figures& f, std::vector<Row>& rows)
{
    for (int n : opt.many) {
        auto it = f.many.find(n);
        if (it == f.many.end()) continue;
        const auto& runs = it->second;
        bool targeted = n >= 10000;
        auto opened = [&](const char* lane) {
            auto l = runs.find(lane);
            return l == runs.end() || l->second.empty() ? n : l->second.front().opened;
        };
        std::string label = std::to_string(n) + " relays";
        if (opened("pelmora") < n)
            label += " (" + std::to_string(opened("pelmora")) + " opened: open-file limit " +
                     std::to_string(f.open_file_limit) + ")";
        auto with_size = [&](std::string cell, const char* lane) {
            if (runs.count(lane) && opened(lane) < n) cell += " (with " + std::to_string(opened(lane)) + ")";
            return cell;
        };
        double rate = median_of(runs, "pelmora", &CrowdRun::per_s);
        std::string rate_base = with_size("fwd " + fmt(median_of(runs, "fwd", &CrowdRun::per_s)), "fwd");
        if (runs.count("websockify"))
            rate_base += with_size(" · websockify " + fmt(median_of(runs, "websockify", &CrowdRun::per_s)), "websockify");
        rows.push_back({"5 many", label + ": opened per s", fmt(rate), rate_base,
                        ratio(rate, median_of(runs, "fwd", &CrowdRun::per_s), "fwd"), "", no_verdict});
        double kib = median_of(runs, "pelmora", &CrowdRun::kib_per_relay);
        rows.push_back({"5 many", label + ": KiB per relay (pelmora RSS, websockify PSS)", fmt(kib, 1),
                        baselines(runs, {"websockify"}, &CrowdRun::kib_per_relay, 1), "",
                        targeted ? "≤ 16 KiB" : "", targeted ? verdict(kib, kib <= 16) : no_verdict});
        rows.push_back({"5 many", label + ": p99 ms to open one", fmt(median_of(runs, "pelmora", &CrowdRun::open_p99_ms), 1),
                        baselines(runs, {"fwd", "websockify"}, &CrowdRun::open_p99_ms, 1), "", "", no_verdict});
        double cpu = median_of(runs, "pelmora", &CrowdRun::cpu_us_per_open);
        rows.push_back({"5 many", label + ": relay CPU µs per open", fmt(cpu),
                        baselines(runs, {"websockify"}, &CrowdRun::cpu_us_per_open, 0), "",
                        targeted ? "≤ 150 µs" : "", targeted ? verdict(cpu, cpu <= 150) : no_verdict});
    }
}

void static_rows(const Options& opt, const Figures& f, std::vector<Row>& rows)
{
    for (std::string path : {"/", "/app/ui.js"}) {
        for (int c : opt.static_connections) {
            auto it = f.statics.requests_per_s.find({path, c});
            if (it == f.statics.requests_per_s.end()) continue;
            double pv = median_of(it->second, "pelmora"), nv = median_of(it->second, "nginx");
            rows.push_back({"6 static", "GET " + path + ", " + std::to_string(c) + " conns: req/s", fmt(pv),
                            "nginx " + fmt(nv), ratio(pv, nv, "nginx"), "≥ 1.0× nginx", verdict(pv, pv >= nv)});
        }
    }
    if (!f.statics.peak_rss_kib.empty()) {
        double pv = median_of(f.statics.peak_rss_kib, "pelmora"), nv = median_of(f.statics.peak_rss_kib, "nginx");
        rows.push_back({"6 static", "peak RSS KiB under load", fmt(pv), "nginx " + fmt(nv) + " (master + workers)",
                        ratio(pv, nv, "nginx"), "", no_verdict});
    }
}

void memory_rows(const Options& opt, const Figures& f, std::vector<Row>& rows)
{
    if (f.memory.empty()) return;
    auto m = [&](double MemoryRun::*field) { return median_of(f.memory, "pelmora", field) / 1024; };
    auto over = [&](double MemoryRun::*after, double MemoryRun::*start) {
        return median_of(f.memory, "pelmora", [&](const MemoryRun& r) { return r.*after - r.*start; }) / 1024;
    };
    const double target_mib = 20, heads_target_mib = 80;
    std::string burst = "GET / burst (wrk, a connection each, " + std::to_string(opt.memory_connections) + " at a time, " +
                        std::to_string(opt.memory_burst_seconds) + " s, " +
                        fmt(median_of(f.memory, "pelmora", &MemoryRun::burst_requests_per_s)) + " req/s)";
    rows.push_back({"11 memory", "RSS MiB at the start", fmt(m(&MemoryRun::burst_start), 1), "", "", "", no_verdict});
    rows.push_back({"11 memory", burst + ": RSS MiB at the peak", fmt(m(&MemoryRun::burst_peak), 1), "", "", "",
                    no_verdict});
    double burst_over = over(&MemoryRun::burst_after, &MemoryRun::burst_start);
    rows.push_back({"11 memory", burst + ": MiB over the start 10 s after", fmt(burst_over, 1), "", "",
                    "≤ 20 MiB", verdict(burst_over, burst_over <= target_mib)});
    int relays = static_cast<int>(median_of(f.memory, "pelmora", &MemoryRun::relays));
    rows.push_back({"11 memory", std::to_string(relays) + " idle relays: RSS MiB while open",
                    fmt(m(&MemoryRun::relays_open), 1), "", "", "", no_verdict});
    double relays_over = over(&MemoryRun::relays_after, &MemoryRun::relays_start);
    rows.push_back({"11 memory", std::to_string(relays) + " idle relays: MiB over the start 10 s after closing",
                    fmt(relays_over, 1), "", "", "≤ 20 MiB", verdict(relays_over, relays_over <= target_mib)});
    int heads = static_cast<int>(median_of(f.memory, "pelmora", &MemoryRun::heads));
    double held = m(&MemoryRun::heads_held);
    rows.push_back({"11 memory", std::to_string(heads) + " unfinished 411 KB heads: RSS MiB at the peak while held", fmt(held, 1),
                    "", "", "≤ 80 MiB", verdict(held, held <= heads_target_mib)});
    double heads_over = over(&MemoryRun::heads_after, &MemoryRun::heads_start);
    rows.push_back({"11 memory", std::to_string(heads) + " heads: MiB over the start 10 s after closing",
                    fmt(heads_over, 1), "", "", "≤ 20 MiB", verdict(heads_over, heads_over <= target_mib)});
    // Over TLS: KiB each while held, and what stays after.
    auto each = [&](double MemoryRun::*held_at, double MemoryRun::*start, int MemoryRun::*count) {
        return median_of(f.memory, "pelmora", [&](const MemoryRun& r) {
            return r.*count > 0 ? (r.*held_at - r.*start) / r.*count : no_figure;
        });
    };
    auto count = [&](int MemoryRun::*field) {
        return std::to_string(static_cast<int>(median_of(f.memory, "pelmora", field)));
    };
    double plain_relay = each(&MemoryRun::relays_open, &MemoryRun::relays_start, &MemoryRun::relays);
    rows.push_back({"11 memory", count(&MemoryRun::relays) + " idle relays: KiB each", fmt(plain_relay, 1), "", "", "",
                    no_verdict});
    double wss = each(&MemoryRun::wss_open, &MemoryRun::wss_start, &MemoryRun::wss);
    rows.push_back({"11 memory", count(&MemoryRun::wss) + " idle wss relays: KiB each", fmt(wss, 1), "", "",
                    "≤ 2 × an idle relay", verdict(wss, wss <= 2 * plain_relay)});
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
    for (const TlsPart& part : parts) {
        rows.push_back({"11 memory", count(part.count) + part.what + ": MiB over the start while held",
                        fmt(over(part.held, part.start), 1), "", "", "", no_verdict});
        double stays = over(part.after, part.start);
        rows.push_back({"11 memory", count(part.count) + part.what + ": MiB over the start 10 s after", fmt(stays, 1),
                        "", "", "≤ 20 MiB", verdict(stays, stays <= target_mib)});
    }
}

void browser_rows(const Figures& f, std::vector<Row>& rows)
{
    if (f.browser.empty()) return;
    auto first = [&](const char* lane) -> std::optional<BrowserRun> {
        auto it = f.browser.find(lane);
        if (it == f.browser.end() || it->second.empty()) return std::nullopt;
        return it->second.front();
    };
    auto p = first("pelmora"), w = first("websockify");
    auto counts = [](const std::optional<BrowserRun>& r) {
        if (!r) return std::string("—");
        if (!r->problem.empty()) return "failed: " + r->problem;
        return std::to_string(r->dispatched) + " / " + std::to_string(r->sent) + " / " + std::to_string(r->arrived);
    };
    bool p_ok = p && p->problem.empty();
    rows.push_back({"7 browser", "pointer moves: page / noVNC sent / X server got", counts(p), "websockify " + counts(w),
                    "", "every move sent arrives",
                    p_ok ? verdict(0, p->arrived >= p->sent, std::to_string(p->sent - p->arrived) + " lost")
                         : no_verdict});
    auto gap = [&](const char* name, double Quantiles::*field, bool targeted) {
        double pv = p_ok ? p->gap_ms.*field : no_figure;
        double wv = w && w->problem.empty() ? w->gap_ms.*field : no_figure;
        rows.push_back({"7 browser", std::string("gap between arrivals ") + name + " ms", fmt(pv, 0),
                        "websockify " + fmt(wv, 0), ratio(pv, wv, "websockify"), targeted ? "≤ 32 ms" : "",
                        targeted ? verdict(pv, pv <= 32) : no_verdict});
    };
    gap("p50", &Quantiles::p50, false);
    gap("p99", &Quantiles::p99, true);
    gap("max", &Quantiles::max, false);
    rows.push_back({"7 browser", "the page's own gap between moves p99 ms", fmt(p_ok ? p->dispatch_gap_p99_ms : no_figure, 1),
                    "websockify " + fmt(w && w->problem.empty() ? w->dispatch_gap_p99_ms : no_figure, 1), "", "",
                    no_verdict});
}

// Scenarios 1 to 4 where they were asked for themselves: a run of the TLS
// lane alone has them for the TLS table only, without the baselines the
// verdicts here need.
void relay_rows(const Options& opt, const RelayFigures& f, const LanLink* link, std::vector<Row>& rows)
{
    if (opt.wanted("down")) down_rows(f, link, rows);
    if (opt.wanted("up")) up_rows(f, link, rows);
    if (opt.wanted("rtt")) rtt_rows(f, link, rows);
    if (opt.wanted("paced")) paced_rows(f, link, rows);
}

// The TLS lanes, each beside the same relay over TCP with what TLS costs it.
struct TlsRow {
    std::string scenario, figure, pelmora_tls, pelmora, pelmora_cost, websockify_tls, websockify, websockify_cost,
        target, verdict;
};

// Each relay's figure over TLS and over TCP, and `cost` of the two.
struct TlsPair {
    double tls, plain;
};
template <class Runs, class Field>
TlsPair tls_pair(const Runs& runs, const std::string& relay, Field field)
{
    return {median_of(runs, relay + "-tls", field), median_of(runs, relay, field)};
}

std::string added(double tls, double plain, int decimals, const std::string& unit)
{
    if (std::isnan(tls) || std::isnan(plain)) return "—";
    return (tls >= plain ? "+" : "−") + fmt(std::abs(tls - plain), decimals) + " " + unit;
}

template <class Runs, class Field, class Cost>
TlsRow tls_row(const std::string& scenario, const std::string& figure, const Runs& runs, Field field, int decimals,
               Cost cost)
{
    auto p = tls_pair(runs, "pelmora", field), w = tls_pair(runs, "websockify", field);
    return {scenario, figure, fmt(p.tls, decimals), fmt(p.plain, decimals), cost(p), fmt(w.tls, decimals),
            fmt(w.plain, decimals), cost(w), "", no_verdict};
}

// The goals: down CPU per GiB within plain pelmora's plus one pass of
// AES-GCM (on loopback and the targeted link), and the rtt p50 within 0.8×
// websockify's over TLS (on loopback, where the plain rtt targets are set).
std::vector<TlsRow> tls_rows(const RelayFigures& f, const LanLink* link, const CipherRun& aes)
{
    std::vector<TlsRow> rows;
    auto ratio_of = [](const TlsPair& v) { return ratio(v.tls, v.plain, "TCP"); };
    auto added_by = [](int decimals, std::string unit) {
        return [decimals, unit](const TlsPair& v) { return added(v.tls, v.plain, decimals, unit); };
    };
    bool targeted = !link || targeted_link(link);
    if (f.down.count("pelmora-tls") || f.down.count("websockify-tls")) {
        rows.push_back(tls_row("1 down", "MB/s", f.down, &DownRun::mbps, 0, ratio_of));
        TlsRow cpu = tls_row("1 down", link ? "relay CPU s per GiB at the link's rate" : "relay CPU s per GiB", f.down,
                             &DownRun::cpu_s_per_gib, 2, added_by(2, "s/GiB"));
        auto p = tls_pair(f.down, "pelmora", &DownRun::cpu_s_per_gib);
        double bound = p.plain + aes.cpu_s_per_gib;
        if (targeted) {
            cpu.target = "≤ pelmora over TCP + AES-128-GCM = " + fmt(p.plain, 2) + " + " + fmt(aes.cpu_s_per_gib, 2) +
                         " = " + fmt(bound, 2);
            cpu.verdict = std::isnan(bound) ? no_verdict : verdict(p.tls, p.tls <= bound);
        }
        rows.push_back(cpu);
        auto records = [&](const char* lane) { return fmt(median_of(f.down, lane, &DownRun::tls_records_per_message), 2); };
        auto cipher = [&](const char* lane) {
            auto it = f.down.find(lane);
            return it == f.down.end() || it->second.empty() ? std::string("—") : it->second.front().tls_cipher;
        };
        rows.push_back({"1 down", "TLS records per WebSocket message", records("pelmora-tls"), "", "",
                        records("websockify-tls"), "", "", "", no_verdict});
        rows.push_back({"1 down", "cipher suite", cipher("pelmora-tls"), "", "", cipher("websockify-tls"), "", "", "",
                        no_verdict});
    }
    if (f.up.count("pelmora-tls") || f.up.count("websockify-tls")) {
        rows.push_back(tls_row("2 up", "MB/s, 64 KiB messages", f.up, &UpRun::mbps, 0, ratio_of));
        rows.push_back(tls_row("2 up", link ? "relay CPU s per GiB at the link's rate" : "relay CPU s per GiB", f.up,
                               &UpRun::cpu_s_per_gib, 2, added_by(2, "s/GiB")));
    }
    if (f.rtt_us.count("pelmora-tls") || f.rtt_us.count("websockify-tls")) {
        TlsRow p50 = tls_row("3 rtt", "p50 µs, 16 B", f.rtt_us, &Quantiles::p50, 1, added_by(1, "µs"));
        double pv = median_of(f.rtt_us, "pelmora-tls", &Quantiles::p50);
        double wv = median_of(f.rtt_us, "websockify-tls", &Quantiles::p50);
        if (!link) {
            p50.target = "≤ 0.8× websockify's over TLS (" + ratio(pv, wv, "websockify's") + ")";
            p50.verdict = std::isnan(wv) ? no_verdict : verdict(pv, pv <= 0.8 * wv);
        }
        rows.push_back(p50);
        rows.push_back(tls_row("3 rtt", "p99 µs, 16 B", f.rtt_us, &Quantiles::p99, 1, added_by(1, "µs")));
    }
    if (f.paced_ms.count("pelmora-tls") || f.paced_ms.count("websockify-tls"))
        for (auto [name, field] : {std::pair{"p50", &Quantiles::p50}, {"p99", &Quantiles::p99}, {"max", &Quantiles::max}})
            rows.push_back(tls_row("4 paced", std::string("client→server ") + name + " ms", f.paced_ms, field, 2,
                                   added_by(2, "ms")));
    return rows;
}

void print_tls(std::ostream& out, const Figures& figures)
{
    std::vector<std::pair<std::string, std::vector<TlsRow>>> networks;
    auto loop = tls_rows(figures.loopback, nullptr, figures.aes_gcm);
    if (!loop.empty()) networks.emplace_back("loopback", std::move(loop));
    for (const auto& l : figures.lan)
        if (auto rows = tls_rows(l.figures, &l.link, figures.aes_gcm); !rows.empty())
            networks.emplace_back(l.link.name, std::move(rows));
    if (networks.empty()) return;
    const CipherRun& aes = figures.aes_gcm;
    out << "\nTLS lane: pelmora with `https = true` and websockify with `--cert`/`--key` on the certificate that "
           "pelmora made, each beside the same relay over TCP in the same run; the client offers TLS 1.3 and 1.2, "
           "AES-128-GCM first, as browsers do. TLS's cost is the TLS figure less the TCP one (MB/s: their ratio). "
        << (aes.problem.empty() ? "AES-128-GCM on this CPU (`" + aes.command + "`, one core, CPU time): " +
                                      fmt(aes.bytes_per_s / 1e6) + " MB/s, " + fmt(aes.cpu_s_per_gib, 3) +
                                      " CPU s per GiB."
                                : "AES-128-GCM not measured: " + aes.problem + ".")
        << "\n\n"
        << "| network | scenario | figure | pelmora TLS | pelmora TCP | TLS's cost | websockify TLS | websockify TCP | "
           "TLS's cost | target | verdict |\n"
        << "|---|---|---|---:|---:|---|---:|---:|---|---|---|\n";
    for (const auto& [name, rows] : networks)
        for (const auto& r : rows)
            out << "| " << name << " | " << r.scenario << " | " << r.figure << " | " << r.pelmora_tls << " | "
                << r.pelmora << " | " << r.pelmora_cost << " | " << r.websockify_tls << " | " << r.websockify << " | "
                << r.websockify_cost << " | " << r.target << " | " << r.verdict << " |\n";
}

std::string machine_line()
{
    utsname u{};
    uname(&u);
    std::string cpu;
    std::istringstream in(read_file("/proc/cpuinfo"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    char when[64];
    std::time_t t = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
    return std::string(when) + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores (" + cpu + "), " +
           fmt(static_cast<double>(pages) * page / GiB, 0) + " GiB RAM, Linux " + u.release;
}

}  // namespace

void print_report(std::ostream& out, const Options& opt, const Figures& figures)
{
    std::vector<Row> rows;
    const RelayFigures& loop = figures.loopback;
    relay_rows(opt, loop, nullptr, rows);
    many_rows(opt, figures, rows);
    static_rows(opt, figures, rows);
    memory_rows(opt, figures, rows);
    browser_rows(figures, rows);
    stream_rows(loop, nullptr, rows);
    jitter_rows(figures, rows);

    out << "Run of " << machine_line() << "; medians of " << opt.reps << " runs (browser: one run per relay).\n";
    if (!rows.empty()) {
        out << "\n";
        print_header(out, false);
        print_rows(out, rows);
        out << "\ndirect: client to fake server with nothing between; fwd: the bare 4 KiB-per-read TCP forwarder in the "
               "tool, Nagle on; fwd-nodelay: the same with TCP_NODELAY on both sockets; websockify: Debian's websockify, "
               "default options. MB = 10^6 bytes.\n";
    }

    if (!figures.lan_problem.empty()) out << "\nLAN lane: not measured, " << figures.lan_problem << ".\n";
    if (!figures.lan.empty()) {
        std::string rates;
        for (const auto& l : figures.lan)
            rates += (rates.empty() ? "" : ", ") + std::to_string(l.link.rate_mbit) + " Mbit/s (" + l.link.name + ")";
        out << "\nLAN lane: the client in a network namespace of its own, the relays and fake servers in another, "
               "joined by a veth pair with MTU 1500 per link, each direction shaped by tbf to "
            << rates
            << "; no added delay (this kernel has no netem). Down and up move " << fmt(opt.lan_seconds, 1)
            << " s at the link's rate.\n";
        bool header = false;
        for (const auto& l : figures.lan) {
            std::vector<Row> link_rows;
            relay_rows(opt, l.figures, &l.link, link_rows);
            stream_rows(l.figures, &l.link, link_rows);
            if (!link_rows.empty() && !header) {
                out << "\n";
                print_header(out, true);
                header = true;
            }
            print_rows(out, link_rows, l.link.name);
        }
    }
    print_tls(out, figures);
    if (!figures.jitter.empty()) {
        out << "\nJitter after a busy relay, round by round (rtt, then paced input on the same long-lived relay, "
               "that lane alone): paced client→server ms; the relay's run-queue wait per time slice; the share of "
               "the paced run in which some task on the machine waited for a CPU.\n\n"
               "| round | lane | rtt p50 µs | paced p50 ms | paced p99 ms | paced max ms | relay's run-queue wait µs per slice | machine CPU pressure |\n"
               "|---|---|---:|---:|---:|---:|---:|---:|\n";
        std::size_t rounds = 0;
        for (const auto& [lane, runs] : figures.jitter) rounds = std::max(rounds, runs.size());
        for (std::size_t i = 0; i < rounds; ++i)
            for (const char* lane : {"direct", "fwd-nodelay", "pelmora", "websockify"}) {
                auto it = figures.jitter.find(lane);
                if (it == figures.jitter.end() || i >= it->second.size()) continue;
                const JitterRun& r = it->second[i];
                out << "| " << i + 1 << " | " << lane << " | " << fmt(r.rtt_p50_us, 1) << " | " << fmt(r.paced_ms.p50, 3)
                    << " | " << fmt(r.paced_ms.p99, 2) << " | " << fmt(r.paced_ms.max, 2) << " | "
                    << fmt(r.relay_wait_us, 1) << " | " << fmt(100 * r.cpu_pressure, 1) << " % |\n";
            }
    }
    out << std::flush;
}

}  // namespace bench
