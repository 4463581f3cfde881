// pelmora_bench: measures pelmora's relay and web service, each figure beside
// the limit it is judged against, taken in the same run on the same machine.
// It starts everything it measures (pelmora, nginx, wrk) and stops each by its
// PID; it talks to 127.0.0.1 only and ends by itself within --time-limit.
//
// Run by scripts/bench; `pelmora_bench --help` lists the knobs.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "clients.hpp"
#include "common.hpp"
#include "fake_server.hpp"
#include "forwarder.hpp"
#include "processes.hpp"
#include "static_load.hpp"

namespace bench {

// ---------------------------------------------------------------------------
// Options

struct Options {
    std::string pelmora;          // the Release binary: every pelmora figure
    std::string pelmora_nodelay;  // a build that honours PELMORA_BENCH_NODELAY=1
    std::string workdir;
    std::string docroot;          // the noVNC tree for nginx, vnc.html copied as index.html
    std::vector<std::string> pelmora_env;  // NAME=VALUE for every pelmora started, to try out a build's switches
    std::string pelmora_wrapper;           // a command line to start pelmora under, e.g. a profiler
    std::string nginx = "nginx";
    std::string wrk = "wrk";
    int reps = 3;
    std::set<std::string> only;
    std::set<std::string> lanes;  // empty: all of direct, fwd, fwd-nodelay, pelmora, pelmora-nodelay
    std::uint64_t bytes = GiB;
    std::size_t up_message = 64 * 1024;
    int rtt_rounds = 20000;
    double paced_seconds = 10;
    int paced_interval_us = 2000;
    std::vector<int> many = {1000, 10000};
    int many_window = 1000;
    int static_seconds = 3;
    std::vector<int> static_connections = {32, 256};
    int time_limit_s = 290;
};

const char* usage =
    "usage: pelmora_bench --workdir DIR [--pelmora EXE] [--pelmora-nodelay EXE] [--docroot DIR]\n"
    "         [--pelmora-env NAME=VALUE]... [--pelmora-wrapper 'valgrind --tool=callgrind']\n"
    "         [--nginx EXE] [--wrk EXE] [--reps N] [--only down,up,rtt,paced,many,static]\n"
    "         [--lanes direct,fwd,fwd-nodelay,pelmora,pelmora-nodelay]\n"
    "         [--bytes MiB] [--rtt-rounds N] [--paced-seconds S] [--many N,N] [--many-window N]\n"
    "         [--static-seconds S] [--time-limit S] [--quick]\n"
    "Prints a Markdown table of medians to standard output, progress to standard error.\n";

std::vector<int> int_list(const std::string& s)
{
    std::vector<int> v;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) v.push_back(std::stoi(item));
    return v;
}

Options parse_options(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--pelmora") o.pelmora = value();
        else if (a == "--pelmora-nodelay") o.pelmora_nodelay = value();
        else if (a == "--workdir") o.workdir = value();
        else if (a == "--docroot") o.docroot = value();
        else if (a == "--pelmora-env") o.pelmora_env.push_back(value());
        else if (a == "--pelmora-wrapper") o.pelmora_wrapper = value();
        else if (a == "--nginx") o.nginx = value();
        else if (a == "--wrk") o.wrk = value();
        else if (a == "--reps") o.reps = std::stoi(value());
        else if (a == "--only") {
            std::stringstream in(value());
            for (std::string item; std::getline(in, item, ',');) o.only.insert(item);
        }
        else if (a == "--lanes") {
            std::stringstream in(value());
            for (std::string item; std::getline(in, item, ',');) o.lanes.insert(item);
        }
        else if (a == "--bytes") o.bytes = std::stoull(value()) * MiB;
        else if (a == "--rtt-rounds") o.rtt_rounds = std::stoi(value());
        else if (a == "--paced-seconds") o.paced_seconds = std::stod(value());
        else if (a == "--many") o.many = int_list(value());
        else if (a == "--many-window") o.many_window = std::stoi(value());
        else if (a == "--static-seconds") o.static_seconds = std::stoi(value());
        else if (a == "--time-limit") o.time_limit_s = std::stoi(value());
        else if (a == "--quick") {
            o.reps = 1;
            o.bytes = 128 * MiB;
            o.rtt_rounds = 2000;
            o.paced_seconds = 1;
            o.many = {200, 1000};
            o.static_seconds = 1;
        }
        else if (a == "--help" || a == "-h") {
            std::cout << usage;
            std::exit(0);
        }
        else throw std::runtime_error("unknown option " + a + "\n" + usage);
    }
    if (o.workdir.empty()) throw std::runtime_error(std::string("--workdir is required\n") + usage);
    // pelmora starts in a folder of its own, so relative paths would point elsewhere.
    for (std::string* path : {&o.pelmora, &o.pelmora_nodelay, &o.workdir, &o.docroot})
        if (!path->empty()) *path = std::filesystem::absolute(*path).string();
    // Whole messages only, so the sink knows when the last one is in.
    o.bytes = (o.bytes + o.up_message - 1) / o.up_message * o.up_message;
    return o;
}

// ---------------------------------------------------------------------------
// Threads: the client, the fake servers and the forwarders each run on a
// thread of their own, as the browser, the VNC server and the relay would be
// separate processes.

struct Loop {
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
    std::thread thread;

    void start()
    {
        thread = std::thread([this] { ctx.run(); });
    }
    void finish()
    {
        work.reset();
        ctx.stop();
        if (thread.joinable()) thread.join();
    }
};

template <class T>
T run_on(Loop& loop, asio::awaitable<T> a)
{
    return asio::co_spawn(loop.ctx, std::move(a), asio::use_future).get();
}

template <class F>
void run_plain_on(Loop& loop, F f)
{
    std::promise<void> done;
    asio::post(loop.ctx, [&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::uint16_t free_loopback_port()
{
    asio::io_context ctx;
    tcp::acceptor a(ctx, loopback(0));
    return a.local_endpoint().port();
}

bool wait_until_listening(std::uint16_t port, pid_t pid, std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    asio::io_context ctx;
    while (Clock::now() < deadline) {
        if (exit_status_if_ended(pid) >= 0) return false;
        tcp::socket s(ctx);
        boost::system::error_code ec;
        s.connect(loopback(port), ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Connections the kernel dropped because a listen queue was full, machine-wide
// (TcpExt ListenOverflows): a dropped handshake costs its client a
// retransmission a second later.
long listen_overflows()
{
    std::istringstream in(read_file("/proc/net/netstat"));
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        for (std::string key, val; n >> key && v >> val;)
            if (key == "ListenOverflows") return std::stol(val);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// pelmora under test

struct Pelmora {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string dir;
};

std::vector<std::string> extra_pelmora_env;
std::vector<std::string> pelmora_wrapper;

Pelmora start_pelmora(const std::string& exe, const std::string& dir, std::uint16_t vnc_port, bool nodelay)
{
    std::filesystem::create_directories(dir);
    for (int attempt = 0; attempt < 3; ++attempt) {
        Pelmora p;
        p.dir = dir;
        p.port = free_loopback_port();
        write_file(dir + "/config.toml", "web_port = " + std::to_string(p.port) +
                                             "\n"
                                             "vnc_server_addr = \"127.0.0.1:" +
                                             std::to_string(vnc_port) +
                                             "\"\n"
                                             "auto_open_browser = false\n"
                                             "vnc_password = \"\"\n"
                                             "language = \"en\"\n");
        std::vector<std::string> env = extra_pelmora_env;
        if (nodelay) env.push_back("PELMORA_BENCH_NODELAY=1");
        std::vector<std::string> argv = pelmora_wrapper;
        argv.push_back(exe);
        p.pid = spawn({argv, dir, dir + "/pelmora.out", env});
        if (wait_until_listening(p.port, p.pid, std::chrono::milliseconds(30000))) return p;
        stop(p.pid);
    }
    throw std::runtime_error("pelmora did not start; see " + dir + "/pelmora.out");
}

// ---------------------------------------------------------------------------
// Figures: per figure and per path, one value from each repetition.

std::map<std::string, std::map<std::string, std::vector<double>>> figures;
std::map<std::string, int> crowd_size;  // "manyN.lane": the relays actually opened, when the open-file limit cut N down
std::uint64_t open_file_limit_seen = 0;

void record(const std::string& figure, const std::string& path, double v)
{
    figures[figure][path].push_back(v);
}

double med(const std::string& figure, const std::string& path)
{
    auto f = figures.find(figure);
    if (f == figures.end()) return std::nan("");
    auto p = f->second.find(path);
    if (p == f->second.end()) return std::nan("");
    return median(p->second);
}

void log(const std::string& line)
{
    std::cerr << line << std::endl;
}

std::string fmt(double v, int decimals = 0)
{
    if (std::isnan(v)) return "—";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// ---------------------------------------------------------------------------
// The paths under test

struct Lane {
    std::string name;
    Path path;
    FakeServer* server = nullptr;
    std::function<double()> cpu;  // CPU seconds of whatever stands between client and server
};

struct Bench {
    Options opt;
    Loop client, servers, forwarders;
    std::deque<std::unique_ptr<FakeServer>> fake_servers;
    std::unique_ptr<Forwarder> fwd, fwd_nodelay;
    std::vector<Pelmora> pelmoras;  // the long-lived ones, stopped at the end
    std::map<std::string, Lane> lanes;
    std::uint64_t open_file_limit = 0;

    FakeServer& new_server()
    {
        fake_servers.push_back(std::make_unique<FakeServer>(servers.ctx));
        return *fake_servers.back();
    }

    double client_cpu() { return thread_cpu_seconds(client.thread); }

    void wait_idle(const Lane& lane)
    {
        if (!wait_for([&] { return lane.server->open_connections() == 0; }, std::chrono::milliseconds(5000)))
            log("  warning: " + lane.name + " still has connections open at its fake server");
    }

    std::vector<std::string> relay_lanes(bool with_nodelay_variants)
    {
        std::vector<std::string> v{"direct", "fwd"};
        if (with_nodelay_variants) v.push_back("fwd-nodelay");
        if (lanes.count("pelmora")) v.push_back("pelmora");
        if (with_nodelay_variants && lanes.count("pelmora-nodelay")) v.push_back("pelmora-nodelay");
        if (!opt.lanes.empty())
            v.erase(std::remove_if(v.begin(), v.end(), [&](const std::string& n) { return !opt.lanes.count(n); }),
                    v.end());
        return v;
    }

    void setup()
    {
        client.start();
        servers.start();
        forwarders.start();
        auto& direct = new_server();
        lanes["direct"] = {"direct", {direct.port(), false}, &direct, [] { return std::nan(""); }};
        auto& behind_fwd = new_server();
        fwd = std::make_unique<Forwarder>(forwarders.ctx, behind_fwd.port(), false);
        lanes["fwd"] = {"fwd", {fwd->port(), false}, &behind_fwd, [this] { return thread_cpu_seconds(forwarders.thread); }};
        auto& behind_fwd_nd = new_server();
        fwd_nodelay = std::make_unique<Forwarder>(forwarders.ctx, behind_fwd_nd.port(), true);
        lanes["fwd-nodelay"] = {"fwd-nodelay", {fwd_nodelay->port(), false}, &behind_fwd_nd,
                                [this] { return thread_cpu_seconds(forwarders.thread); }};
        if (!opt.pelmora.empty()) {
            auto& behind = new_server();
            auto p = start_pelmora(opt.pelmora, opt.workdir + "/pelmora", behind.port(), false);
            pelmoras.push_back(p);
            lanes["pelmora"] = {"pelmora", {p.port, true}, &behind, [pid = p.pid] { return process_cpu_seconds(pid); }};
            log("pelmora " + opt.pelmora + " pid " + std::to_string(p.pid) + " on port " + std::to_string(p.port));
        }
        if (!opt.pelmora_nodelay.empty()) {
            auto& behind = new_server();
            auto p = start_pelmora(opt.pelmora_nodelay, opt.workdir + "/pelmora-nodelay", behind.port(), true);
            pelmoras.push_back(p);
            lanes["pelmora-nodelay"] = {"pelmora-nodelay", {p.port, true}, &behind,
                                        [pid = p.pid] { return process_cpu_seconds(pid); }};
            log("pelmora with TCP_NODELAY " + opt.pelmora_nodelay + " pid " + std::to_string(p.pid));
        }
    }

    void teardown()
    {
        for (auto& p : pelmoras) stop(p.pid);
        pelmoras.clear();
    }

    bool wanted(const std::string& scenario) const { return opt.only.empty() || opt.only.count(scenario); }

    // -- 1. down ------------------------------------------------------------
    void down_once(const Lane& lane)
    {
        lane.server->expect(ServerMode::source, opt.bytes);
        double cpu0 = lane.cpu(), cl0 = client_cpu();
        auto r = run_on(client, over(lane.path, [](auto& l, std::uint64_t b) { return down(l, b); }, opt.bytes));
        double cpu1 = lane.cpu(), cl1 = client_cpu();
        double gib = static_cast<double>(r.bytes) / GiB;
        record("down.mbps", lane.name, static_cast<double>(r.bytes) / 1e6 / r.seconds);
        record("down.msgs", lane.name, static_cast<double>(r.messages) / r.seconds);
        record("down.cpu", lane.name, (cpu1 - cpu0) / gib);
        record("down.client_cpu", lane.name, (cl1 - cl0) / gib);
        log("  down " + lane.name + ": " + fmt(static_cast<double>(r.bytes) / 1e6 / r.seconds) + " MB/s, " +
            fmt(static_cast<double>(r.messages) / r.seconds) + " reads or messages/s, relay CPU " +
            fmt((cpu1 - cpu0) / gib, 2) + " s/GiB, client CPU " + fmt((cl1 - cl0) / gib, 2) + " s/GiB");
        wait_idle(lane);
    }

    // -- 2. up --------------------------------------------------------------
    void up_once(const Lane& lane)
    {
        lane.server->expect(ServerMode::sink, opt.bytes);
        double cpu0 = lane.cpu(), cl0 = client_cpu();
        auto r = run_on(client, over(lane.path, [](auto& l, std::uint64_t b, std::size_t m) { return up(l, b, m); },
                                     opt.bytes, opt.up_message));
        double cpu1 = lane.cpu(), cl1 = client_cpu();
        double gib = static_cast<double>(r.bytes) / GiB;
        record("up.mbps", lane.name, static_cast<double>(r.bytes) / 1e6 / r.seconds);
        record("up.cpu", lane.name, (cpu1 - cpu0) / gib);
        log("  up " + lane.name + ": " + fmt(static_cast<double>(r.bytes) / 1e6 / r.seconds) + " MB/s, relay CPU " +
            fmt((cpu1 - cpu0) / gib, 2) + " s/GiB, client CPU " + fmt((cl1 - cl0) / gib, 2) + " s/GiB");
        wait_idle(lane);
    }

    // -- 3. rtt -------------------------------------------------------------
    void rtt_once(const Lane& lane)
    {
        lane.server->expect(ServerMode::echo);
        auto us = run_on(client, over(lane.path, [](auto& l, int n, std::size_t s) { return ping_pong(l, n, s); },
                                      opt.rtt_rounds, std::size_t{16}));
        record("rtt.p50", lane.name, percentile(us, 0.50));
        record("rtt.p99", lane.name, percentile(us, 0.99));
        record("rtt.max", lane.name, percentile(us, 1.0));
        log("  rtt " + lane.name + ": p50 " + fmt(percentile(us, 0.5), 1) + " µs, p99 " + fmt(percentile(us, 0.99), 1) +
            " µs, max " + fmt(percentile(us, 1.0), 1) + " µs");
        wait_idle(lane);
    }

    // -- 4. paced input: every lane at once, phases spread over the interval --
    void paced_once(const std::vector<std::string>& names)
    {
        auto interval = std::chrono::microseconds(opt.paced_interval_us);
        int count = static_cast<int>(opt.paced_seconds * 1e6 / opt.paced_interval_us) / 4 * 4;
        std::vector<std::future<std::vector<double>>> runs;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const Lane& lane = lanes.at(names[i]);
            lane.server->expect(ServerMode::paced);
            lane.server->take_input_delays_us();
            auto phase = std::chrono::milliseconds(50) + interval * static_cast<int>(i) / static_cast<int>(names.size());
            runs.push_back(asio::co_spawn(
                client.ctx,
                over(lane.path, [](auto& l, Clock::duration iv, int n, Clock::duration ph) { return paced(l, iv, n, ph); },
                     Clock::duration(interval), count, Clock::duration(phase)),
                asio::use_future));
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            const Lane& lane = lanes.at(names[i]);
            auto answers = runs[i].get();
            wait_idle(lane);
            auto delays = lane.server->take_input_delays_us();
            if (static_cast<int>(delays.size()) != count)
                log("  warning: " + lane.name + " delivered " + std::to_string(delays.size()) + " of " +
                    std::to_string(count) + " input records");
            std::vector<double> ms;
            for (double d : delays) ms.push_back(d / 1000.0);
            record("paced.p50", lane.name, percentile(ms, 0.50));
            record("paced.p99", lane.name, percentile(ms, 0.99));
            record("paced.max", lane.name, percentile(ms, 1.0));
            log("  paced " + lane.name + ": input p50 " + fmt(percentile(ms, 0.5), 3) + " ms, p99 " +
                fmt(percentile(ms, 0.99), 3) + " ms, max " + fmt(percentile(ms, 1.0), 3) + " ms; answer round trip p99 " +
                fmt(percentile(answers, 0.99) / 1000.0, 3) + " ms");
        }
    }

    // -- 5. many ------------------------------------------------------------
    template <class Link>
    struct Crowd {
        std::vector<Link> links;
        std::vector<double> open_ms;  // connect + handshake + first round trip, each relay
        int next = 0;
        int failures = 0;
        std::string first_error;
    };

    template <class Link>
    static asio::awaitable<Link> open_link(std::uint16_t port)
    {
        if constexpr (std::is_same_v<Link, WsLink>)
            co_return co_await open_ws(port);
        else
            co_return co_await open_raw(port);
    }

    template <class Link>
    static asio::awaitable<void> open_worker(std::uint16_t port, int n, Crowd<Link>& crowd)
    {
        while (crowd.next < n) {
            ++crowd.next;
            try {
                auto t0 = Clock::now();
                Link link = co_await open_link<Link>(port);
                co_await round_trip(link);
                crowd.open_ms.push_back(seconds_between(t0, Clock::now()) * 1000.0);
                crowd.links.push_back(std::move(link));
            } catch (const std::exception& e) {
                if (crowd.failures++ == 0) crowd.first_error = e.what();
            }
        }
    }

    // Opens n links, at most `window` handshakes in flight; seconds taken.
    template <class Link>
    double open_crowd(std::uint16_t port, int n, Crowd<Link>& crowd)
    {
        std::promise<void> done;
        auto finished = done.get_future();
        int workers = std::max(1, std::min(opt.many_window, n));
        auto remaining = std::make_shared<int>(workers);  // touched on the client thread only
        auto t0 = Clock::now();
        for (int w = 0; w < workers; ++w)
            asio::co_spawn(client.ctx, open_worker<Link>(port, n, crowd), [remaining, &done](std::exception_ptr) {
                if (--*remaining == 0) done.set_value();
            });
        finished.wait();
        return seconds_between(t0, Clock::now());
    }

    template <class Link>
    void close_crowd(Crowd<Link>& crowd)
    {
        run_plain_on(client, [&] { std::vector<Link>().swap(crowd.links); });
    }

    // The tool holds two descriptors per relay (client end, server end), and
    // so does pelmora, which inherits the tool's limit; the forwarder lane
    // keeps all four in the tool.
    int fitting(int n, int per_relay) const
    {
        auto room = static_cast<std::int64_t>(open_file_limit) - 100;
        return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(n, room / per_relay)));
    }

    void many_once(int asked)
    {
        std::string tag = "many" + std::to_string(asked);
        if (lanes.count("pelmora")) {
            int n = fitting(asked, 2);
            crowd_size[tag + ".pelmora"] = n;
            // A fresh pelmora and fake server each time: the RSS it starts
            // from is that of an idle program, not one that has just moved gigabytes.
            auto& server = new_server();
            server.expect(ServerMode::echo);
            auto p = start_pelmora(opt.pelmora, opt.workdir + "/pelmora-" + tag, server.port(), false);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            long rss0 = rss_kib(p.pid);
            double cpu0 = process_cpu_seconds(p.pid), cl0 = client_cpu();
            long overflows0 = listen_overflows();
            Crowd<WsLink> crowd;
            double s = open_crowd(p.port, n, crowd);
            long overflows = listen_overflows() - overflows0;
            double cpu_us = (process_cpu_seconds(p.pid) - cpu0) * 1e6 / n, client_us = (client_cpu() - cl0) * 1e6 / n;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            long rss1 = rss_kib(p.pid);
            std::size_t open_at_server = server.open_connections();
            close_crowd(crowd);
            stop(p.pid);
            double per = static_cast<double>(rss1 - rss0) / n;
            record(tag + ".rate", "pelmora", n / s);
            record(tag + ".rss", "pelmora", per);
            record(tag + ".seconds", "pelmora", s);
            log("  many " + std::to_string(n) + " pelmora: opened in " + fmt(s, 3) + " s (" + fmt(n / s) +
                "/s), RSS " + std::to_string(rss0) + " -> " + std::to_string(rss1) + " KiB = " + fmt(per, 1) +
                " KiB per relay, " + std::to_string(open_at_server) + " open at the VNC end, " +
                std::to_string(crowd.failures) + " failed" +
                (crowd.failures ? " (first: " + crowd.first_error + ")" : std::string()) + "; CPU per open: pelmora " +
                fmt(cpu_us) + " µs, client " + fmt(client_us) + " µs; time to open one: p50 " +
                fmt(percentile(crowd.open_ms, 0.5), 1) + " ms, p99 " + fmt(percentile(crowd.open_ms, 0.99), 1) +
                " ms, max " + fmt(percentile(crowd.open_ms, 1.0), 1) + " ms; listen queue overflows on the machine: " +
                std::to_string(overflows));
            record(tag + ".open_p99", "pelmora", percentile(crowd.open_ms, 0.99));
            record(tag + ".overflows", "pelmora", static_cast<double>(overflows));
            record(tag + ".cpu", "pelmora", cpu_us);
            if (crowd.failures) record(tag + ".failures", "pelmora", crowd.failures);
            wait_for([&] { return server.open_connections() == 0; }, std::chrono::milliseconds(5000));
        }
        {
            int n = fitting(asked, 4);
            crowd_size[tag + ".fwd"] = n;
            const Lane& lane = lanes.at("fwd");
            lane.server->expect(ServerMode::echo);
            Crowd<RawLink> crowd;
            double s = open_crowd(lane.path.port, n, crowd);
            close_crowd(crowd);
            record(tag + ".open_p99", "fwd", percentile(crowd.open_ms, 0.99));
            record(tag + ".rate", "fwd", n / s);
            record(tag + ".seconds", "fwd", s);
            log("  many " + std::to_string(n) + " fwd: opened in " + fmt(s, 3) + " s (" + fmt(n / s) + "/s), p99 " +
                fmt(percentile(crowd.open_ms, 0.99), 1) + " ms to open one, " +
                std::to_string(crowd.failures) + " failed" +
                (crowd.failures ? " (first: " + crowd.first_error + ")" : std::string()));
            wait_idle(lane);
        }
    }

    // -- 6. static ----------------------------------------------------------
    void static_all()
    {
        if (opt.docroot.empty()) {
            log("static: skipped, no --docroot");
            return;
        }
        std::string dir = opt.workdir + "/nginx";
        std::filesystem::create_directories(dir);
        Nginx nginx = start_nginx(opt.nginx, dir, opt.docroot);
        log("nginx pid " + std::to_string(nginx.pid) + " on port " + std::to_string(nginx.port));
        std::optional<Pelmora> pel;
        if (!opt.pelmora.empty()) {
            auto& server = new_server();
            pel = start_pelmora(opt.pelmora, opt.workdir + "/pelmora-static", server.port(), false);
            for (const char* path : {"/", "/app/ui.js"}) {
                long a = content_length(pel->port, path), b = content_length(nginx.port, path);
                if (a != b)
                    log(std::string("  warning: ") + path + " is " + std::to_string(a) + " bytes from pelmora and " +
                        std::to_string(b) + " from nginx");
            }
        }
        try {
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
                            std::string fig = "static" + path + "." + std::to_string(c);
                            record(fig, name, r.requests_per_s);
                            peak[name] = std::max(peak[name], r.peak_rss_kib);
                            log("  static " + name + " " + path + " c" + std::to_string(c) + ": " +
                                fmt(r.requests_per_s) + " req/s, RSS " + std::to_string(r.peak_rss_kib) + " KiB" +
                                (r.problems.empty() ? "" : " (" + r.problems + ")"));
                        }
                    }
                }
                for (auto& [name, kib] : peak) record("static.rss", name, static_cast<double>(kib));
            }
        } catch (...) {
            stop_nginx(nginx);
            if (pel) stop(pel->pid);
            throw;
        }
        stop_nginx(nginx);
        if (pel) stop(pel->pid);
    }

    void run()
    {
        setup();
        for (int rep = 0; rep < opt.reps; ++rep) {
            log("-- repetition " + std::to_string(rep + 1) + " of " + std::to_string(opt.reps));
            // The lanes take turns leading, so a slow spell of the shared
            // machine does not always land on the same one.
            auto order = relay_lanes(false);
            if (!order.empty()) std::rotate(order.begin(), order.begin() + rep % order.size(), order.end());
            if (wanted("down"))
                for (auto& n : order) down_once(lanes.at(n));
            if (wanted("up"))
                for (auto& n : order) up_once(lanes.at(n));
            if (wanted("rtt")) {
                auto rtt_order = order;
                if (lanes.count("pelmora-nodelay") && (opt.lanes.empty() || opt.lanes.count("pelmora-nodelay")))
                    rtt_order.push_back("pelmora-nodelay");
                for (auto& n : rtt_order) rtt_once(lanes.at(n));
            }
            if (wanted("paced")) paced_once(relay_lanes(true));
        }
        if (wanted("many"))
            for (int rep = 0; rep < opt.reps; ++rep)
                for (int n : opt.many) many_once(n);
        // The long-lived pelmoras are not needed for the static scenario.
        teardown();
        if (wanted("static")) static_all();
    }

    void finish()
    {
        teardown();
        client.finish();
        forwarders.finish();
        servers.finish();
    }
};

// ---------------------------------------------------------------------------
// The table

struct Row {
    std::string scenario, figure, pelmora, baselines, ratio, target, verdict;
};

std::string verdict(std::optional<bool> met)
{
    if (!met) return "—";
    return *met ? "met" : "missed";
}

std::optional<bool> check(double pelmora, bool ok)
{
    if (std::isnan(pelmora)) return std::nullopt;
    return ok;
}

std::string ratio(double a, double b, const std::string& of)
{
    if (std::isnan(a) || std::isnan(b) || b == 0) return "—";
    return fmt(a / b, 2) + "× " + of;
}

std::vector<Row> build_rows(const Options& o)
{
    std::vector<Row> rows;
    auto p = [](const std::string& f) { return med(f, "pelmora"); };
    auto b = [](const std::string& f, const std::string& lane) { return med(f, lane); };

    if (figures.count("down.mbps")) {
        double pv = p("down.mbps"), d = b("down.mbps", "direct"), f = b("down.mbps", "fwd");
        rows.push_back({"1 down", "MB/s", fmt(pv), "direct " + fmt(d) + " · fwd " + fmt(f), ratio(pv, f, "fwd"),
                        "≥ 1.0× fwd", verdict(check(pv, pv >= f))});
        rows.push_back({"1 down", "messages/s (fwd: reads/s)", fmt(p("down.msgs")), "fwd " + fmt(b("down.msgs", "fwd")),
                        ratio(p("down.msgs"), b("down.msgs", "fwd"), "fwd"), "", "—"});
        rows.push_back({"1 down", "relay CPU s per GiB", fmt(p("down.cpu"), 2), "fwd " + fmt(b("down.cpu", "fwd"), 2),
                        ratio(p("down.cpu"), b("down.cpu", "fwd"), "fwd"), "", "—"});
    }
    if (figures.count("up.mbps")) {
        double pv = p("up.mbps"), d = b("up.mbps", "direct"), f = b("up.mbps", "fwd");
        rows.push_back({"2 up", "MB/s, 64 KiB messages", fmt(pv), "direct " + fmt(d) + " · fwd " + fmt(f),
                        ratio(pv, d, "direct"), "≥ 0.3× direct", verdict(check(pv, pv >= 0.3 * d))});
        rows.push_back({"2 up", "relay CPU s per GiB", fmt(p("up.cpu"), 2), "fwd " + fmt(b("up.cpu", "fwd"), 2),
                        ratio(p("up.cpu"), b("up.cpu", "fwd"), "fwd"), "", "—"});
    }
    if (figures.count("rtt.p50")) {
        double p50 = p("rtt.p50"), d50 = b("rtt.p50", "direct");
        rows.push_back({"3 rtt", "p50 µs, 16 B", fmt(p50, 1),
                        "direct " + fmt(d50, 1) + " · fwd " + fmt(b("rtt.p50", "fwd"), 1),
                        "+" + fmt(p50 - d50, 1) + " µs over direct", "≤ direct + 35 µs",
                        verdict(check(p50, p50 <= d50 + 35))});
        double p99 = p("rtt.p99");
        rows.push_back({"3 rtt", "p99 µs", fmt(p99, 1),
                        "direct " + fmt(b("rtt.p99", "direct"), 1) + " · fwd " + fmt(b("rtt.p99", "fwd"), 1),
                        fmt(p99 / p50, 2) + "× own p50", "≤ 4× p50", verdict(check(p99, p99 <= 4 * p50))});
        rows.push_back({"3 rtt", "max µs", fmt(p("rtt.max"), 0),
                        "direct " + fmt(b("rtt.max", "direct"), 0) + " · fwd " + fmt(b("rtt.max", "fwd"), 0), "", "",
                        "—"});
        if (figures["rtt.p50"].count("pelmora-nodelay"))
            rows.push_back({"3 rtt", "p50 / p99 µs, pelmora with TCP_NODELAY",
                            fmt(med("rtt.p50", "pelmora-nodelay"), 1) + " / " + fmt(med("rtt.p99", "pelmora-nodelay"), 1),
                            "", "", "", "—"});
    }
    if (figures.count("paced.p50")) {
        for (bool nd : {false, true}) {
            std::string pl = nd ? "pelmora-nodelay" : "pelmora", fl = nd ? "fwd-nodelay" : "fwd";
            std::string label = nd ? ", TCP_NODELAY on" : ", Nagle on (default)";
            if (nd && !figures["paced.p50"].count(pl) && !figures["paced.p50"].count(fl)) continue;
            for (const char* q : {"p50", "p99", "max"}) {
                std::string f = std::string("paced.") + q;
                double pv = med(f, pl);
                bool is_target = std::string(q) == "p99";
                rows.push_back({"4 paced", std::string(q) + " ms" + label, fmt(pv, 2),
                                "direct " + fmt(b(f, "direct"), 2) + " · fwd " + fmt(b(f, fl), 2),
                                ratio(pv, b(f, fl), "fwd"), is_target ? "≤ 2 ms" : "",
                                is_target ? verdict(check(pv, pv <= 2.0)) : "—"});
            }
        }
    }
    for (int n : o.many) {
        std::string tag = "many" + std::to_string(n);
        if (!figures.count(tag + ".rate")) continue;
        bool targeted = n >= 10000;
        double rate = p(tag + ".rate"), rss = p(tag + ".rss");
        auto size_of = [&](const std::string& lane) {
            auto it = crowd_size.find(tag + "." + lane);
            return it == crowd_size.end() ? n : it->second;
        };
        std::string label = std::to_string(n) + " relays";
        if (size_of("pelmora") < n)
            label += " (" + std::to_string(size_of("pelmora")) + " opened: open-file limit " +
                     std::to_string(open_file_limit_seen) + ")";
        std::string fwd_cell = "fwd " + fmt(b(tag + ".rate", "fwd"));
        if (size_of("fwd") < n) fwd_cell += " (with " + std::to_string(size_of("fwd")) + ")";
        rows.push_back({"5 many", label + ": opened per s", fmt(rate), fwd_cell,
                        ratio(rate, b(tag + ".rate", "fwd"), "fwd"), targeted ? "≥ 5,000/s" : "",
                        targeted ? verdict(check(rate, rate >= 5000)) : "—"});
        rows.push_back({"5 many", label + ": pelmora RSS KiB per relay", fmt(rss, 1), "", "",
                        targeted ? "≤ 20 KiB" : "", targeted ? verdict(check(rss, rss <= 20)) : "—"});
        rows.push_back({"5 many", label + ": p99 ms to open one", fmt(p(tag + ".open_p99"), 1),
                        "fwd " + fmt(b(tag + ".open_p99", "fwd"), 1), "", "", "—"});
        rows.push_back({"5 many", label + ": pelmora CPU µs per open", fmt(p(tag + ".cpu")), "", "", "", "—"});
    }
    for (std::string path : {"/", "/app/ui.js"}) {
        for (int c : o.static_connections) {
            std::string f = "static" + path + "." + std::to_string(c);
            if (!figures.count(f)) continue;
            double pv = p(f), n = b(f, "nginx");
            bool targeted = path == "/app/ui.js";
            rows.push_back({"6 static", "GET " + path + ", " + std::to_string(c) + " conns: req/s", fmt(pv),
                            "nginx " + fmt(n), ratio(pv, n, "nginx"), targeted ? "≥ 1.0× nginx" : "",
                            targeted ? verdict(check(pv, pv >= n)) : "—"});
        }
    }
    if (figures.count("static.rss"))
        rows.push_back({"6 static", "peak RSS KiB under load", fmt(p("static.rss")),
                        "nginx " + fmt(b("static.rss", "nginx")) + " (master + workers)",
                        ratio(p("static.rss"), b("static.rss", "nginx"), "nginx"), "", "—"});
    return rows;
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

void print_table(const Options& o)
{
    auto rows = build_rows(o);
    std::cout << "Run of " << machine_line() << "; medians of " << o.reps << " runs.\n\n";
    std::cout << "| scenario | figure | pelmora | baselines (same run) | ratio | target | verdict |\n"
                 "|---|---|---:|---|---|---|---|\n";
    for (auto& r : rows)
        std::cout << "| " << r.scenario << " | " << r.figure << " | " << r.pelmora << " | " << r.baselines << " | "
                  << r.ratio << " | " << r.target << " | " << r.verdict << " |\n";
    std::cout << "\nfwd: the bare 4 KiB-per-read TCP forwarder in the tool; direct: client to fake server with "
                 "nothing between. MB = 10^6 bytes.\n";
    double nd = med("paced.p50", "pelmora-nodelay");
    if (!std::isnan(nd) && nd > 5.0)
        std::cout << "\nNote: the TCP_NODELAY pelmora stalls like the default one, so it did not switch Nagle off: "
                     "build it with -DPELMORA_BENCH_SWITCHES=ON (scripts/bench does) from a tree that has the switch.\n"
              << std::flush;
}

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

    // Ctrl-C, a kill and the time limit all end the same way: the children
    // are stopped by their PIDs first. The signals are taken by one thread,
    // so every thread started after this has them blocked.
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
        std::_Exit(130);
    }).detach();
    std::thread([limit = opt.time_limit_s] {
        std::this_thread::sleep_for(std::chrono::seconds(limit));
        std::cerr << "pelmora_bench: time limit of " << limit << " s reached, stopping" << std::endl;
        stop_all_children();
        std::_Exit(3);
    }).detach();

    // Two descriptors per relay in the tool, two in pelmora, which inherits this.
    auto limit = raise_open_file_limit(1u << 18);
    int most = *std::max_element(opt.many.begin(), opt.many.end());
    if (limit < static_cast<std::uint64_t>(2 * most + 100))
        std::cerr << "warning: the open-file limit is " << limit << " (hard limit of this machine); the many scenario "
                  << "opens fewer than " << most << " relays\n";

    int status = 0;
    Bench bench;
    bench.opt = opt;
    bench.open_file_limit = limit;
    extra_pelmora_env = opt.pelmora_env;
    {
        std::istringstream words(opt.pelmora_wrapper);
        for (std::string w; words >> w;) pelmora_wrapper.push_back(w);
    }
    open_file_limit_seen = limit;
    try {
        bench.run();
    } catch (const std::exception& e) {
        std::cerr << "pelmora_bench: " << e.what() << std::endl;
        status = 1;
    }
    print_table(opt);
    stop_all_children();
    bench.finish();
    // The fake servers' and forwarders' sockets belong to loops that have
    // stopped; nothing is gained by unwinding them one by one.
    std::cout.flush();
    std::_Exit(status);
}
