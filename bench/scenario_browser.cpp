// Scenario 7, the real browser (scenario_browser.hpp).
#include "scenario_browser.hpp"

#include <chrono>
#include <filesystem>
#include <sstream>

#include "processes.hpp"

namespace bench {

namespace {

// One "RESULT lane=NAME key=value ..." line of the script.
void take_result(const std::string& line, ByLane<BrowserRun>& into)
{
    // The caller has matched the 7-character prefix "RESULT ", so only the key=value words are
    // parsed.
    std::istringstream words(line.substr(7));
    std::map<std::string, std::string> kv;
    for (std::string w; words >> w;) {
        auto eq = w.find('=');
        // Words without '=' are ignored, and if a key repeats, its last value wins.
        if (eq != std::string::npos) kv[w.substr(0, eq)] = w.substr(eq + 1);
    }
    // A missing key gives no_figure. For example, "RESULT lane=pelmora sent=10 arrived=9" leaves
    // the gap figures as no_figure.
    auto number = [&](const char* key) { return kv.count(key) ? std::stod(kv[key]) : no_figure; };
    BrowserRun r;
    // A run that reports a problem keeps its figures at their defaults.
    if (kv.count("problem")) {
        r.problem = kv["problem"];
    } else {
        r.dispatched = static_cast<int>(number("dispatched"));
        r.sent = static_cast<int>(number("sent"));
        r.arrived = static_cast<int>(number("arrived"));
        r.gap_ms = {number("gap_p50"), number("gap_p99"), number("gap_max")};
        r.dispatch_gap_p99_ms = number("dispatch_gap_p99");
    }
    // Runs are appended in the order of the script's lines, so one lane can collect several runs.
    into[kv["lane"]].push_back(r);
}

}  // namespace

ByLane<BrowserRun> browser_all(const Options& opt)
{
    ByLane<BrowserRun> result;
    if (opt.browser_script.empty()) {
        log("browser: skipped, no --browser-script");
        return result;
    }
    std::string lanes;
    // The lane list is comma-joined, e.g. "pelmora,websockify", or just one name.
    for (const char* lane : {"pelmora", "websockify"}) {
        bool there = std::string(lane) == "pelmora" ? !opt.pelmora.empty() : !opt.websockify.empty();
        if (!there || !opt.lane_wanted(lane)) continue;
        if (!lanes.empty()) lanes += ',';
        lanes += lane;
    }
    // If neither relay is present and wanted, the script is not run at all.
    if (lanes.empty()) return result;
    std::string dir = opt.workdir + "/browser";
    std::filesystem::create_directories(dir);
    std::vector<std::string> argv{opt.node,        opt.browser_script,
                                  "--lanes",       lanes,
                                  "--seconds",     fmt(opt.browser_seconds, 1),
                                  "--interval-ms", std::to_string(opt.browser_interval_ms),
                                  "--docroot",     opt.docroot};
    if (!opt.pelmora.empty()) argv.insert(argv.end(), {"--pelmora", opt.pelmora});
    if (!opt.websockify.empty()) argv.insert(argv.end(), {"--websockify", opt.websockify});
    std::string out = dir + "/pointer.out";
    log("browser: " + lanes + " (" + out + ")");
    pid_t pid = spawn({argv, dir, out, {"PELMORA_E2E_ARTIFACTS=" + dir + "/artifacts"}});
    // A negative status means the time limit passed; the process is stopped, but its output is
    // still read, so any results already written are kept.
    int status = wait_for_exit(pid, std::chrono::seconds(opt.browser_time_limit_s));
    if (status < 0) {
        log("  browser: the script did not end in " + std::to_string(opt.browser_time_limit_s) + " s; stopped");
        stop(pid);
    }
    std::istringstream text(read_file(out));
    for (std::string line; std::getline(text, line);) {
        // rfind(prefix, 0) == 0 is a prefix test; only RESULT lines and the script's own "browser
        // " lines are used.
        if (line.rfind("RESULT ", 0) == 0)
            take_result(line, result);
        else if (line.rfind("browser ", 0) == 0)
            log("  " + line);
    }
    // A failing status is only logged, and whatever results were parsed are still returned.
    if (status != 0) log("  browser: the script ended with status " + std::to_string(status) + "; see " + out);
    return result;
}

}  // namespace bench
