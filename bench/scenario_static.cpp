// Scenario 6, the web service under wrk (scenario_static.hpp).
#include "scenario_static.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "processes.hpp"
#include "static_load.hpp"

namespace bench {

namespace {

// Both servers are asked for the length of each of the two paths. A mismatch only logs a warning;
// the load still runs.
void warn_when_files_differ(std::uint16_t pelmora_port, std::uint16_t nginx_port)
{
    for (const char* path : {"/", "/app/ui.js"}) {
        long a = content_length(pelmora_port, path), b = content_length(nginx_port, path);
        if (a != b)
            log(std::string("  warning: ") + path + " is " + std::to_string(a) + " bytes from pelmora and " +
                std::to_string(b) + " from nginx");
    }
}

StaticFigures load_both(Rig& rig, const std::string& dir, const Nginx& nginx, const std::optional<Relay>& pel)
{
    const Options& opt = rig.opt;
    StaticFigures figures;
    // In each repetition both servers get every path and connection count. The order flips on odd
    // repetitions, so neither server always goes first.
    for (int rep = 0; rep < opt.reps; ++rep) {
        std::map<std::string, long> peak;
        for (std::string path : {"/", "/app/ui.js"}) {
            for (int c : opt.static_connections) {
                std::vector<std::pair<std::string, std::pair<pid_t, std::uint16_t>>> order;
                if (pel) order.push_back({"pelmora", {pel->pid, pel->port}});
                order.push_back({"nginx", {nginx.pid, nginx.port}});
                if (rep % 2) std::reverse(order.begin(), order.end());
                for (auto& [name, target] : order) {
                    auto r = run_wrk(opt.wrk, dir, target.second, path, c, opt.static_seconds, target.first);
                    figures.requests_per_s[{path, c}][name].push_back(r.requests_per_s);
                    // The peak is the largest RSS over every load in this repetition, recorded
                    // once per server per repetition.
                    peak[name] = std::max(peak[name], r.peak_rss_kib);
                    log("  static " + name + " " + path + " c" + std::to_string(c) + ": " + fmt(r.requests_per_s) +
                        " req/s, RSS " + std::to_string(r.peak_rss_kib) + " KiB" +
                        (r.problems.empty() ? "" : " (" + r.problems + ")"));
                }
            }
        }
        for (auto& [name, kib] : peak) figures.peak_rss_kib[name].push_back(static_cast<double>(kib));
    }
    return figures;
}

}  // namespace

StaticFigures static_all(Rig& rig)
{
    const Options& opt = rig.opt;
    // Without a docroot nothing runs and the figures are empty.
    if (opt.docroot.empty()) {
        log("static: skipped, no --docroot");
        return {};
    }
    std::string dir = opt.workdir + "/nginx";
    std::filesystem::create_directories(dir);
    Nginx nginx = start_nginx(opt.nginx, dir, opt.docroot);
    log("nginx pid " + std::to_string(nginx.pid) + " on port " + std::to_string(nginx.port));
    std::optional<Relay> pel;
    StaticFigures figures;
    try {
        // Pelmora is optional: without it, nginx alone is loaded. It is given a new backend
        // server's port to start.
        if (!opt.pelmora.empty()) {
            auto& server = rig.new_server();
            pel = start_pelmora(rig.pelmora, opt.workdir + "/pelmora-static", server.port());
            warn_when_files_differ(pel->port, nginx.port);
        }
        figures = load_both(rig, dir, nginx, pel);
    } catch (...) {
        stop_nginx(nginx);
        if (pel) stop(pel->pid);
        throw;
    }
    stop_nginx(nginx);
    if (pel) stop(pel->pid);
    return figures;
}

}  // namespace bench
