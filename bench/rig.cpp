// The relay scenarios' set-up: client, fake servers and forwarders (rig.hpp).
#include "rig.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "processes.hpp"

namespace bench {

asio::ip::address_v4 Rig::listen_address() const
{
    return lan() ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
}

FakeServer& Rig::new_server()
{
    // The socket is made inside this scope, so it belongs to the server's network even though it
    // is served by the servers loop.
    InNetns here(server_ns);
    // Port 0 lets the kernel pick a free port, read back later through port().
    fake_servers.push_back(std::make_unique<FakeServer>(servers.ctx, tcp::endpoint(listen_address(), 0)));
    return *fake_servers.back();
}

std::uint64_t Rig::stream_bytes() const
{
    // On loopback --bytes is returned as given; only the LAN figure is rounded up to whole
    // messages.
    if (!lan()) return opt.bytes;
    auto bytes = static_cast<std::uint64_t>(link->bytes_per_s() * opt.lan_seconds);
    // Whole messages only, as for --bytes.
    return std::max<std::uint64_t>(1, (bytes + opt.up_message - 1) / opt.up_message) * opt.up_message;
}

void Rig::wait_idle(const Lane& lane)
{
    // This waits up to 5 s and only logs a warning, so the caller goes on even if the connection
    // has not closed.
    if (!wait_for([&] { return lane.server->open_connections() == 0; }, std::chrono::milliseconds(5000)))
        log("  warning: " + lane.name + " still has connections open at its fake server");
}

std::vector<std::string> Rig::relay_lanes(bool with_fwd_nodelay, bool with_tls) const
{
    std::vector<std::string> v;
    // This fixed order is the order the lanes come back in: each chunk lane follows its plain
    // counterpart, and the TLS lanes follow the TCP ones.
    std::vector<std::string> names{"direct", "fwd", "fwd-nodelay", "pelmora"};
    if (opt.chunk_lane) names.push_back(opt.chunk_lane_name());
    names.insert(names.end(), {"websockify", "pelmora-tls"});
    if (opt.chunk_lane) names.push_back(opt.chunk_lane_name() + "-tls");
    names.push_back("websockify-tls");
    for (const std::string& name : names) {
        if (!with_fwd_nodelay && name == "fwd-nodelay") continue;
        if (!with_tls && name.ends_with("-tls")) continue;
        // Lanes that were never started, such as those of a relay with no path, are dropped here,
        // as are lanes not asked for.
        if (lanes.count(name) && opt.lane_wanted(name)) v.push_back(name);
    }
    return v;
}

std::vector<std::string> Rig::tls_lanes() const
{
    std::vector<std::string> v;
    for (const auto& name : relay_lanes(false, true))
        if (name == "direct" || name.starts_with("pelmora") || name.starts_with("websockify")) v.push_back(name);
    return v;
}

namespace {

// pelmora and websockify, each with a fake server of its own: over TCP, or
// over TLS (lanes "pelmora-tls" and "websockify-tls"), websockify then with
// the certificate pelmora made at its first start.
void start_relay_lanes(Rig& rig, const std::string& dir, bool tls)
{
    const Options& opt = rig.opt;
    const std::string suffix = tls ? "-tls" : "";
    std::vector<std::string> websockify_options;
    if (!opt.pelmora.empty()) {
        // The default pelmora, then the one with relay_chunk_size of --chunk-lane beside it.
        std::vector<std::pair<std::string, std::string>> pelmoras{{"pelmora", ""}};
        // This is only added when --chunk-lane is non-zero.
        if (opt.chunk_lane)
            pelmoras.emplace_back(opt.chunk_lane_name(), "relay_chunk_size = " + std::to_string(opt.chunk_lane) + "\n");
        for (const auto& [relay, extra] : pelmoras) {
            // Each relay lane has its own fake server, so wait_idle and the connection counts see
            // only that lane's traffic.
            auto& behind = rig.new_server();
            // This copies the launch, so the extra lines do not pile up across lanes or across the
            // TLS call.
            PelmoraLaunch launch = rig.pelmora;
            launch.config += extra;
            if (tls) launch.config += "https = true\n";
            std::string name = relay + suffix;
            auto p = start_pelmora(launch, dir + "/" + name, behind.port());
            rig.relays.push_back(p);
            rig.lanes[name] = {name,
                               {rig.at(p.port), true, tls},
                               &behind,
                               [pid = p.pid] { return process_cpu_seconds(pid); },
                               [pid = p.pid] { return process_sched_stat(pid); }};
            log(rig.name + ": " + name + " " + opt.pelmora + " pid " + std::to_string(p.pid) + " on " +
                rig.at(p.port).address().to_string() + ":" + std::to_string(p.port));
            // Only the first TLS pelmora, the default one, supplies the certificate, and the start
            // fails if its files are missing.
            if (tls && websockify_options.empty()) {
                std::string crt = p.dir + "/pelmora-tls.crt", key = p.dir + "/pelmora-tls.key";
                if (!std::filesystem::exists(crt) || !std::filesystem::exists(key))
                    throw std::runtime_error(name + " listens without " + crt + " and " + key);
                websockify_options = {"--cert", crt, "--key", key};
            }
        }
    }
    if (!opt.websockify.empty()) {
        std::string name = "websockify" + suffix;
        // If there is no pelmora, there is no certificate to give websockify, so the TLS
        // websockify lane is skipped rather than failing.
        if (tls && websockify_options.empty()) {
            log(rig.name + ": no " + name + " lane: it takes pelmora's certificate, and there is no pelmora");
            return;
        }
        auto& behind = rig.new_server();
        auto w = start_websockify(opt.websockify, dir + "/" + name, behind.port(), rig.listen_address().to_string(),
                                  websockify_options);
        rig.relays.push_back(w);
        rig.lanes[name] = {
            name, {rig.at(w.port), true, tls}, &behind, [pid = w.pid] { return process_tree_cpu_seconds(pid); }};
        log(rig.name + ": " + name + " " + opt.websockify + " pid " + std::to_string(w.pid) + " on port " +
            std::to_string(w.port));
    }
}

}  // namespace

void start_rig(Rig& rig)
{
    // start() throws if the thread cannot enter its namespace, and that aborts the rig.
    rig.client.start(rig.client_ns);
    rig.servers.start(rig.server_ns);
    rig.forwarders.start(rig.server_ns);
    // Both forwarders run on this one thread, so the fwd and fwd-nodelay lanes read the same
    // thread's CPU and scheduler figures.
    auto forwarder_cpu = [&rig] { return thread_cpu_seconds(rig.forwarders.thread); };
    auto forwarder_sched = [&rig] { return thread_sched_stat(getpid(), rig.forwarders.tid); };

    auto& direct = rig.new_server();
    // With nothing between client and server, there is no CPU figure, so NaN is returned.
    rig.lanes["direct"] = {"direct", {rig.at(direct.port()), false}, &direct, [] { return std::nan(""); }};
    auto& behind_fwd = rig.new_server();
    auto& behind_fwd_nd = rig.new_server();
    // Everything made from here on, and every process started, is in the server's network.
    InNetns here(rig.server_ns);
    tcp::endpoint any_port(rig.listen_address(), 0);
    // The last argument is the only difference between the two forwarders: TCP_NODELAY off here
    // and on for fwd_nodelay.
    rig.fwd = std::make_unique<Forwarder>(rig.forwarders.ctx, any_port, behind_fwd.port(), false);
    rig.lanes["fwd"] = {"fwd", {rig.at(rig.fwd->port()), false}, &behind_fwd, forwarder_cpu, forwarder_sched};
    rig.fwd_nodelay = std::make_unique<Forwarder>(rig.forwarders.ctx, any_port, behind_fwd_nd.port(), true);
    rig.lanes["fwd-nodelay"] = {
        "fwd-nodelay", {rig.at(rig.fwd_nodelay->port()), false}, &behind_fwd_nd, forwarder_cpu, forwarder_sched};

    std::string dir = rig.opt.workdir + "/" + rig.name;
    start_relay_lanes(rig, dir, false);
    // TLS lanes are started only when the "tls" scenario is wanted, so otherwise relay_lanes finds
    // none.
    if (rig.opt.wanted("tls")) start_relay_lanes(rig, dir, true);
}

void stop_relays(Rig& rig)
{
    for (auto& r : rig.relays) stop(r.pid);
    // Clearing the list makes a second call, such as from finish_rig, do nothing.
    rig.relays.clear();
}

void finish_rig(Rig& rig)
{
    // The relay processes are stopped first; after that, each loop drops its work guard, stops,
    // and is joined.
    stop_relays(rig);
    rig.client.finish();
    rig.forwarders.finish();
    rig.servers.finish();
}

}  // namespace bench
