// pelmora_bench: measures pelmora's relay and web service, each figure beside
// the limit it is judged against, taken in the same run on the same machine.
// It starts everything it measures (pelmora, websockify, nginx, wrk, the
// browser scenario) and stops each by its PID; it talks to 127.0.0.1 and,
// on the LAN lane, within two network namespaces of its own that it removes
// again; it ends by itself within --time-limit (plus --browser-time-limit).
//
// Run by scripts/bench; `pelmora_bench --help` lists the knobs. This file only
// wires the parts together: options, the rig, the scenarios, the report.

#include <algorithm>
#include <filesystem>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <sstream>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include "cipher_speed.hpp"
#include "figures.hpp"
#include "lan.hpp"
#include "options.hpp"
#include "plot_data.hpp"
#include "processes.hpp"
#include "report.hpp"
#include "rig.hpp"
#include "scenario_browser.hpp"
#include "scenario_jitter.hpp"
#include "scenario_many.hpp"
#include "scenario_memory.hpp"
#include "scenario_relay.hpp"
#include "scenario_static.hpp"

namespace bench {
namespace {

// Ctrl-C, a kill and the time limit all end the same way: the children are
// stopped by their PIDs first. The signals are taken by one thread, so every
// thread started after this has them blocked.
void stop_children_on_signal_or_after(int limit_s)
{
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread([stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        std::cerr << "pelmora_bench: signal " << sig << ", stopping" << std::endl;
        stop_all_children();
        remove_made_namespaces();
        std::_Exit(130);
    }).detach();
    std::thread([limit_s] {
        std::this_thread::sleep_for(std::chrono::seconds(limit_s));
        std::cerr << "pelmora_bench: time limit of " << limit_s << " s reached, stopping" << std::endl;
        stop_all_children();
        remove_made_namespaces();
        std::_Exit(3);
    }).detach();
}

struct Measured {
    Rig* rig;
    RelayFigures* figures;
};

// Scenarios 1 to 4 and 8 on one network, one repetition; 1 to 4 over the TLS
// lanes too.
void relay_scenarios_once(Rig& rig, RelayFigures& figures, int rep)
{
    const Options& opt = rig.opt;
    auto rotated = [rep](std::vector<std::string> v) {
        if (!v.empty()) std::rotate(v.begin(), v.begin() + rep % v.size(), v.end());
        return v;
    };
    // Every lane where the scenario is asked for; where only the TLS lane
    // asks for it, the TLS relays beside direct and their plain selves.
    auto lanes_for = [&](const char* scenario, bool with_fwd_nodelay) {
        if (opt.wanted(scenario)) return rotated(rig.relay_lanes(with_fwd_nodelay, true));
        if (opt.only.count("tls")) return rotated(rig.tls_lanes());
        return std::vector<std::string>{};
    };
    // On a LAN link the CPU per GiB is judged against the TCP_NODELAY forwarder.
    for (auto& n : lanes_for("down", rig.lan())) figures.down[n].push_back(down_once(rig, rig.lanes.at(n)));
    for (auto& n : lanes_for("up", rig.lan())) figures.up[n].push_back(up_once(rig, rig.lanes.at(n)));
    for (auto& n : lanes_for("rtt", true)) figures.rtt_us[n].push_back(rtt_once(rig, rig.lanes.at(n)));
    if (auto lanes = lanes_for("paced", true); !lanes.empty())
        for (auto& [n, ms] : paced_once(rig, lanes, opt.paced_seconds)) {
            figures.paced_ms[n].push_back(quantiles_of(ms));
            auto& pool = figures.paced_samples_ms[n];
            pool.insert(pool.end(), ms.begin(), ms.end());
        }
    if (opt.wanted("stream")) {
        // The Nagle forwarder's 40 ms stalls are known (scenario 4); the rest
        // take turns, each alone, since each stream fills the machine.
        auto lanes = rig.relay_lanes(true);
        lanes.erase(std::remove(lanes.begin(), lanes.end(), "fwd"), lanes.end());
        for (auto& n : rotated(lanes)) {
            auto once = stream_once(rig, rig.lanes.at(n));
            figures.stream[n].push_back(once.run);
            auto& pool = figures.stream_samples_ms[n];
            pool.insert(pool.end(), once.to_server_ms.begin(), once.to_server_ms.end());
        }
    }
}

// Repetition by repetition, every network in turn; within each, the lanes
// take turns leading, so a slow spell of the shared machine does not always
// land on the same one.
void run_relay_scenarios(const std::vector<Measured>& networks, int reps)
{
    for (int rep = 0; rep < reps; ++rep) {
        log("-- repetition " + std::to_string(rep + 1) + " of " + std::to_string(reps));
        for (const auto& m : networks) {
            if (m.rig->lan()) log("- LAN link " + m.rig->name);
            relay_scenarios_once(*m.rig, *m.figures, rep);
        }
    }
}

bool any_relay_scenario(const Options& opt)
{
    for (const char* s : {"down", "up", "rtt", "paced", "stream", "tls"})
        if (opt.wanted(s)) return true;
    return false;
}

// The LAN lane's rigs, one per link, each with a pelmora and a websockify of
// its own in the server's network.
void start_lan(Rig& loopback, std::deque<Rig>& lan_rigs, Figures& figures)
{
    const Options& opt = loopback.opt;
    if (!opt.network_wanted("lan") || opt.lan_rates_mbit.empty() || !any_relay_scenario(opt)) return;
    LanNetwork net = make_lan(opt.lan_rates_mbit, opt.workdir);
    if (!net.problem.empty()) {
        figures.lan_problem = net.problem;
        log("LAN lane skipped: " + net.problem);
        return;
    }
    for (const auto& link : net.links) {
        Rig& r = lan_rigs.emplace_back();
        r.opt = opt;
        r.name = link.name;
        r.link = link;
        r.client_ns = net.client_ns;
        r.server_ns = net.server_ns;
        r.address = link.server_address;
        r.pelmora = loopback.pelmora;
        log("LAN link " + link.name + ": " + std::to_string(link.rate_mbit) + " Mbit/s, client " +
            link.client_address.to_string() + " in " + net.client_ns + ", relays and servers at " +
            link.server_address.to_string() + " in " + net.server_ns);
        start_rig(r);
        figures.lan.push_back({link, {}});
    }
}

// Fills `figures` as it goes, so that a failure part-way still reports what
// was measured before it.
void run_all(Rig& rig, std::deque<Rig>& lan_rigs, Figures& figures)
{
    const Options& opt = rig.opt;
    if (opt.wanted("tls") && any_relay_scenario(opt)) {
        figures.aes_gcm = aes_gcm_speed(opt.openssl, opt.workdir);
        log(figures.aes_gcm.problem.empty()
                ? "AES-128-GCM on 16 KiB blocks: " + fmt(figures.aes_gcm.bytes_per_s / 1e6) + " MB/s, " +
                      fmt(figures.aes_gcm.cpu_s_per_gib, 3) + " CPU s per GiB"
                : "AES-128-GCM not measured: " + figures.aes_gcm.problem);
    }
    start_rig(rig);
    start_lan(rig, lan_rigs, figures);
    std::vector<Measured> networks;
    if (opt.network_wanted("loopback")) networks.push_back({&rig, &figures.loopback});
    for (std::size_t i = 0; i < lan_rigs.size(); ++i) networks.push_back({&lan_rigs[i], &figures.lan[i].figures});
    run_relay_scenarios(networks, opt.reps);
    for (auto& r : lan_rigs) finish_rig(r);
    remove_made_namespaces();
    // On the loopback pelmora that has relayed everything above.
    if (opt.wanted("jitter") && opt.network_wanted("loopback")) figures.jitter = jitter_all(rig);
    if (opt.wanted("many"))
        for (int rep = 0; rep < opt.reps; ++rep)
            for (int n : opt.many) add_runs(figures.many[n], many_once(rig, n, figures.open_file_limit));
    // The long-lived relays are not needed from here on.
    stop_relays(rig);
    if (opt.wanted("static")) figures.statics = static_all(rig);
    if (opt.wanted("memory"))
        for (int rep = 0; rep < opt.reps; ++rep) add_runs(figures.memory, memory_once(rig));
    // Last and alone: Chromium and Xvnc want both cores.
    if (opt.wanted("browser")) figures.browser = browser_all(opt);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv)
{
    using namespace bench;
    Options opt;
    try {
        opt = parse_options(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
    // Every log and folder of the run goes below it; a child whose log cannot
    // be opened would write into the report instead.
    std::error_code made;
    std::filesystem::create_directories(opt.workdir, made);
    if (made) {
        std::cerr << "cannot make --workdir " << opt.workdir << ": " << made.message() << "\n";
        return 2;
    }
    bool browser = opt.wanted("browser") && !opt.browser_script.empty();
    stop_children_on_signal_or_after(opt.time_limit_s + (browser ? opt.browser_time_limit_s : 0));

    // Two descriptors per relay in the tool, two in the relay program, which inherits this.
    auto limit = raise_open_file_limit(1u << 18);
    int most = *std::max_element(opt.many.begin(), opt.many.end());
    if (opt.wanted("many") && limit < static_cast<std::uint64_t>(2 * most + 100))
        std::cerr << "warning: the open-file limit is " << limit << " (hard limit of this machine); the many scenario "
                  << "opens fewer than " << most << " relays\n";

    Rig rig;
    std::deque<Rig> lan_rigs;
    rig.opt = opt;
    rig.pelmora.exe = opt.pelmora;
    rig.pelmora.env = opt.pelmora_env;
    rig.pelmora.config = opt.pelmora_config;
    std::istringstream words(opt.pelmora_wrapper);
    for (std::string w; words >> w;) rig.pelmora.wrapper.push_back(w);

    int status = 0;
    Figures figures;
    figures.open_file_limit = limit;
    try {
        run_all(rig, lan_rigs, figures);
    } catch (const std::exception& e) {
        std::cerr << "pelmora_bench: " << e.what() << std::endl;
        status = 1;
    }
    print_report(std::cout, opt, figures);
    if (!opt.data_dir.empty()) write_plot_data(opt.data_dir, figures);
    stop_all_children();
    for (auto& r : lan_rigs) finish_rig(r);
    remove_made_namespaces();
    finish_rig(rig);
    // The fake servers' and forwarders' sockets belong to loops that have
    // stopped; nothing is gained by unwinding them one by one.
    std::cout.flush();
    std::_Exit(status);
}
