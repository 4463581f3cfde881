// The tool's command line, read into its options (options.hpp).
#include "options.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "common.hpp"

namespace bench {

namespace {

const char* usage =
    "usage: pelmora_bench --workdir DIR [--pelmora EXE] [--websockify EXE] [--docroot DIR]\n"
    "         [--pelmora-env NAME=VALUE]... [--pelmora-wrapper 'valgrind --tool=callgrind']\n"
    "         [--pelmora-config 'relay_chunk_size = 65536']...\n"
    "         [--nginx EXE] [--wrk EXE] [--node EXE] [--openssl EXE]\n"
    "         [--browser-script bench/browser/pointer.mjs]\n"
    "         [--reps N] [--only down,up,rtt,paced,stream,jitter,many,static,memory,browser,tls]\n"
    "         [--lanes direct,fwd,fwd-nodelay,pelmora,websockify,pelmora-tls,websockify-tls]\n"
    "         [--networks loopback,lan]\n"
    "         [--links MBIT,MBIT|none] [--lan-seconds S] [--data-dir DIR] [--records-file FILE]\n"
    "         [--bytes MiB] [--rtt-rounds N] [--paced-seconds S] [--stream-seconds S]\n"
    "         [--jitter-rounds N] [--jitter-seconds S] [--many N,N] [--many-window N]\n"
    "         [--websockify-many N] [--static-seconds S] [--browser-seconds S]\n"
    "         [--memory-burst-seconds S] [--memory-connections N] [--memory-relays N] [--memory-heads N]\n"
    "         [--time-limit S] [--browser-time-limit S] [--quick]\n"
    "Prints Markdown tables of medians to standard output, progress to standard error.\n"
    "--only tls: down, up, rtt and paced over pelmora and websockify with TLS, beside direct and\n"
    "both without, on loopback and the LAN lane, and what AES-128-GCM costs this CPU.\n";

std::vector<std::string> word_list(const std::string& s)
{
    std::vector<std::string> v;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) v.push_back(item);
    return v;
}

std::vector<int> int_list(const std::string& s)
{
    std::vector<int> v;
    for (const auto& item : word_list(s)) v.push_back(std::stoi(item));
    return v;
}

}  // namespace

Options parse_options(int argc, char** argv)
{
    Options o;
    o.bytes = GiB;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--pelmora") o.pelmora = value();
        else if (a == "--websockify") o.websockify = value();
        else if (a == "--workdir") o.workdir = value();
        else if (a == "--docroot") o.docroot = value();
        else if (a == "--pelmora-env") o.pelmora_env.push_back(value());
        else if (a == "--pelmora-wrapper") o.pelmora_wrapper = value();
        else if (a == "--pelmora-config") o.pelmora_config += value() + "\n";
        else if (a == "--nginx") o.nginx = value();
        else if (a == "--wrk") o.wrk = value();
        else if (a == "--node") o.node = value();
        else if (a == "--openssl") o.openssl = value();
        else if (a == "--browser-script") o.browser_script = value();
        else if (a == "--reps") o.reps = std::stoi(value());
        else if (a == "--only") for (const auto& s : word_list(value())) o.only.insert(s);
        else if (a == "--lanes") for (const auto& s : word_list(value())) o.lanes.insert(s);
        else if (a == "--networks") for (const auto& s : word_list(value())) o.networks.insert(s);
        else if (a == "--links") {
            std::string v = value();
            o.lan_rates_mbit = v == "none" ? std::vector<int>{} : int_list(v);
        }
        else if (a == "--lan-seconds") o.lan_seconds = std::stod(value());
        else if (a == "--data-dir") o.data_dir = value();
        else if (a == "--records-file") o.records_file = value();
        else if (a == "--bytes") o.bytes = std::stoull(value()) * MiB;
        else if (a == "--rtt-rounds") o.rtt_rounds = std::stoi(value());
        else if (a == "--paced-seconds") o.paced_seconds = std::stod(value());
        else if (a == "--stream-seconds") o.stream_seconds = std::stod(value());
        else if (a == "--jitter-rounds") o.jitter_rounds = std::stoi(value());
        else if (a == "--jitter-seconds") o.jitter_seconds = std::stod(value());
        else if (a == "--many") o.many = int_list(value());
        else if (a == "--many-window") o.many_window = std::stoi(value());
        else if (a == "--websockify-many") o.websockify_many = std::stoi(value());
        else if (a == "--static-seconds") o.static_seconds = std::stoi(value());
        else if (a == "--memory-burst-seconds") o.memory_burst_seconds = std::stoi(value());
        else if (a == "--memory-connections") o.memory_connections = std::stoi(value());
        else if (a == "--memory-relays") o.memory_relays = std::stoi(value());
        else if (a == "--memory-heads") o.memory_heads = std::stoi(value());
        else if (a == "--browser-seconds") o.browser_seconds = std::stod(value());
        else if (a == "--time-limit") o.time_limit_s = std::stoi(value());
        else if (a == "--browser-time-limit") o.browser_time_limit_s = std::stoi(value());
        else if (a == "--quick") {
            o.reps = 1;
            o.bytes = 128 * MiB;
            o.rtt_rounds = 2000;
            o.paced_seconds = 1;
            o.lan_seconds = 0.5;
            o.stream_seconds = 1;
            o.jitter_rounds = 2;
            o.jitter_seconds = 1;
            o.many = {200, 1000};
            o.static_seconds = 1;
            o.memory_burst_seconds = 5;
            o.browser_seconds = 2;
        }
        else if (a == "--help" || a == "-h") {
            std::cout << usage;
            std::exit(0);
        }
        else throw std::runtime_error("unknown option " + a + "\n" + usage);
    }
    if (o.workdir.empty()) throw std::runtime_error(std::string("--workdir is required\n") + usage);
    // The processes under test start in folders of their own, so relative paths would point elsewhere.
    for (std::string* path : {&o.pelmora, &o.workdir, &o.docroot, &o.browser_script, &o.data_dir, &o.records_file})
        if (!path->empty()) *path = std::filesystem::absolute(*path).string();
    // Whole messages only, so the sink knows when the last one is in.
    o.bytes = (o.bytes + o.up_message - 1) / o.up_message * o.up_message;
    return o;
}

}  // namespace bench
