#include "rig.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "processes.hpp"

namespace bench {

FakeServer& Rig::new_server()
{
    fake_servers.push_back(std::make_unique<FakeServer>(servers.ctx));
    return *fake_servers.back();
}

void Rig::wait_idle(const Lane& lane)
{
    if (!wait_for([&] { return lane.server->open_connections() == 0; }, std::chrono::milliseconds(5000)))
        log("  warning: " + lane.name + " still has connections open at its fake server");
}

std::vector<std::string> Rig::relay_lanes(bool with_fwd_nodelay) const
{
    std::vector<std::string> v;
    for (const char* name : {"direct", "fwd", "fwd-nodelay", "pelmora", "websockify"}) {
        if (!with_fwd_nodelay && std::string(name) == "fwd-nodelay") continue;
        if (lanes.count(name) && opt.lane_wanted(name)) v.push_back(name);
    }
    return v;
}

void start_rig(Rig& rig)
{
    rig.client.start();
    rig.servers.start();
    rig.forwarders.start();
    auto forwarder_cpu = [&rig] { return thread_cpu_seconds(rig.forwarders.thread); };

    auto& direct = rig.new_server();
    rig.lanes["direct"] = {"direct", {direct.port(), false}, &direct, [] { return std::nan(""); }};
    auto& behind_fwd = rig.new_server();
    rig.fwd = std::make_unique<Forwarder>(rig.forwarders.ctx, behind_fwd.port(), false);
    rig.lanes["fwd"] = {"fwd", {rig.fwd->port(), false}, &behind_fwd, forwarder_cpu};
    auto& behind_fwd_nd = rig.new_server();
    rig.fwd_nodelay = std::make_unique<Forwarder>(rig.forwarders.ctx, behind_fwd_nd.port(), true);
    rig.lanes["fwd-nodelay"] = {"fwd-nodelay", {rig.fwd_nodelay->port(), false}, &behind_fwd_nd, forwarder_cpu};

    const Options& opt = rig.opt;
    if (!opt.pelmora.empty()) {
        auto& behind = rig.new_server();
        auto p = start_pelmora(rig.pelmora, opt.workdir + "/pelmora", behind.port());
        rig.relays.push_back(p);
        rig.lanes["pelmora"] = {"pelmora", {p.port, true}, &behind, [pid = p.pid] { return process_cpu_seconds(pid); }};
        log("pelmora " + opt.pelmora + " pid " + std::to_string(p.pid) + " on port " + std::to_string(p.port));
    }
    if (!opt.websockify.empty()) {
        auto& behind = rig.new_server();
        auto w = start_websockify(opt.websockify, opt.workdir + "/websockify", behind.port());
        rig.relays.push_back(w);
        rig.lanes["websockify"] = {"websockify", {w.port, true}, &behind,
                                   [pid = w.pid] { return process_tree_cpu_seconds(pid); }};
        log("websockify " + opt.websockify + " pid " + std::to_string(w.pid) + " on port " + std::to_string(w.port));
    }
}

void stop_relays(Rig& rig)
{
    for (auto& r : rig.relays) stop(r.pid);
    rig.relays.clear();
}

void finish_rig(Rig& rig)
{
    stop_relays(rig);
    rig.client.finish();
    rig.forwarders.finish();
    rig.servers.finish();
}

}  // namespace bench
