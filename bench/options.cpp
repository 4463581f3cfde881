// The tool's command line, read into its options (options.hpp) after the
// list of options in usage.txt.
#include "options.hpp"

#include <cstdlib>
#include <functional>
#include <map>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "common.hpp"
#include "usage_text.hpp"

namespace bench {

namespace {

// The names listed in one section of usage.txt ("Options:", "Scenarios
// ...", "Lanes ..."): every line that starts with two spaces and a name, the
// name mapped to whether a value follows it (one word after a single space).
std::map<std::string, bool> listed(const std::string& section)
{
    // Example: the line "  --reps N" gives "--reps" → true, because one space and then a word
    // follow the name. The line "  --quick   Short runs" gives "--quick" → false, because a second
    // space follows. "  --help" with nothing after the name gives false.
    std::map<std::string, bool> names;
    std::istringstream in(usage_text);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!inside) {
            // The heading matches as a prefix of the line, so "Scenarios" also matches a heading
            // with more text after it. If no line matches, the map stays empty.
            inside = line.rfind(section, 0) == 0;
            continue;
        }
        // The first empty line after the heading ends the section.
        if (line.empty()) break;
        // Lines indented by three or more spaces continue a description and are skipped.
        if (line.size() < 3 || line[0] != ' ' || line[1] != ' ' || line[2] == ' ') continue;
        auto end = line.find(' ', 2);
        std::string name = line.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        names[name] = end != std::string::npos && end + 1 < line.size() && line[end + 1] != ' ';
    }
    return names;
}

// Splits on commas and keeps empty items between them: "a,,b" gives "a", "", "b". A trailing comma
// adds nothing: "a,b," gives "a", "b". An empty string gives no items.
std::vector<std::string> word_list(const std::string& s)
{
    std::vector<std::string> v;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) v.push_back(item);
    return v;
}

// std::stoi throws on an empty item or a non-number, and parse_options turns that into a message.
// It also reads "12x" as 12 and ignores the rest.
std::vector<int> int_list(const std::string& s)
{
    std::vector<int> v;
    for (const auto& item : word_list(s)) v.push_back(std::stoi(item));
    return v;
}

using Setter = std::function<void(Options&, const std::string&)>;

// What each option does; which options there are, and which take a value,
// is usage.txt's to say, and the two must agree.
const std::map<std::string, Setter>& setters()
{
    // Built once, on the first call. A repeated option mostly overwrites, so the last one wins.
    // --pelmora-env, --pelmora-config, --only, --lanes and --networks accumulate instead. --bytes
    // counts MiB, and --links none clears the list.
    static const std::map<std::string, Setter> table = {
        {"--pelmora", [](Options& o, const std::string& v) { o.pelmora = v; }},
        {"--websockify", [](Options& o, const std::string& v) { o.websockify = v; }},
        {"--workdir", [](Options& o, const std::string& v) { o.workdir = v; }},
        {"--docroot", [](Options& o, const std::string& v) { o.docroot = v; }},
        {"--pelmora-env", [](Options& o, const std::string& v) { o.pelmora_env.push_back(v); }},
        {"--pelmora-wrapper", [](Options& o, const std::string& v) { o.pelmora_wrapper = v; }},
        {"--pelmora-config", [](Options& o, const std::string& v) { o.pelmora_config += v + "\n"; }},
        {"--chunk-lane", [](Options& o, const std::string& v) { o.chunk_lane = std::stoi(v); }},
        {"--nginx", [](Options& o, const std::string& v) { o.nginx = v; }},
        {"--wrk", [](Options& o, const std::string& v) { o.wrk = v; }},
        {"--node", [](Options& o, const std::string& v) { o.node = v; }},
        {"--openssl", [](Options& o, const std::string& v) { o.openssl = v; }},
        {"--browser-script", [](Options& o, const std::string& v) { o.browser_script = v; }},
        {"--reps", [](Options& o, const std::string& v) { o.reps = std::stoi(v); }},
        {"--only", [](Options& o, const std::string& v) { for (const auto& s : word_list(v)) o.only.insert(s); }},
        {"--lanes", [](Options& o, const std::string& v) { for (const auto& s : word_list(v)) o.lanes.insert(s); }},
        {"--networks",
         [](Options& o, const std::string& v) { for (const auto& s : word_list(v)) o.networks.insert(s); }},
        {"--links",
         [](Options& o, const std::string& v) { o.lan_rates_mbit = v == "none" ? std::vector<int>{} : int_list(v); }},
        {"--lan-seconds", [](Options& o, const std::string& v) { o.lan_seconds = std::stod(v); }},
        {"--data-dir", [](Options& o, const std::string& v) { o.data_dir = v; }},
        {"--records-file", [](Options& o, const std::string& v) { o.records_file = v; }},
        {"--bytes", [](Options& o, const std::string& v) { o.bytes = std::stoull(v) * MiB; }},
        {"--rtt-rounds", [](Options& o, const std::string& v) { o.rtt_rounds = std::stoi(v); }},
        {"--paced-seconds", [](Options& o, const std::string& v) { o.paced_seconds = std::stod(v); }},
        {"--stream-seconds", [](Options& o, const std::string& v) { o.stream_seconds = std::stod(v); }},
        {"--jitter-rounds", [](Options& o, const std::string& v) { o.jitter_rounds = std::stoi(v); }},
        {"--jitter-seconds", [](Options& o, const std::string& v) { o.jitter_seconds = std::stod(v); }},
        {"--many", [](Options& o, const std::string& v) { o.many = int_list(v); }},
        {"--many-window", [](Options& o, const std::string& v) { o.many_window = std::stoi(v); }},
        {"--websockify-many", [](Options& o, const std::string& v) { o.websockify_many = std::stoi(v); }},
        {"--static-seconds", [](Options& o, const std::string& v) { o.static_seconds = std::stoi(v); }},
        {"--memory-burst-seconds", [](Options& o, const std::string& v) { o.memory_burst_seconds = std::stoi(v); }},
        {"--memory-connections", [](Options& o, const std::string& v) { o.memory_connections = std::stoi(v); }},
        {"--memory-relays", [](Options& o, const std::string& v) { o.memory_relays = std::stoi(v); }},
        {"--memory-heads", [](Options& o, const std::string& v) { o.memory_heads = std::stoi(v); }},
        {"--browser-seconds", [](Options& o, const std::string& v) { o.browser_seconds = std::stod(v); }},
        {"--time-limit", [](Options& o, const std::string& v) { o.time_limit_s = std::stoi(v); }},
        {"--browser-time-limit", [](Options& o, const std::string& v) { o.browser_time_limit_s = std::stoi(v); }},
        {"--quick",
         [](Options& o, const std::string&) {
             // Setters run in command-line order, so an option given after --quick overrides these
             // values and one given before is overwritten.
             o.reps = 1;
             o.bytes = 128 * MiB;
             o.rtt_rounds = 2000;
             o.paced_seconds = 1;
             o.lan_seconds = 0.5;
             o.stream_seconds = 1;
             o.jitter_rounds = 2;
             o.jitter_seconds = 1;
             // This replaces any --many list given earlier.
             o.many = {200, 1000};
             o.static_seconds = 1;
             o.memory_burst_seconds = 5;
             o.browser_seconds = 2;
         }},
    };
    return table;
}

// A name listed in usage.txt without a setter, or the other way round, is
// the tool's own fault: it shows on every run, --help included.
void check_usage_against_setters(const std::map<std::string, bool>& options)
{
    // Both directions are checked. A mismatch throws logic_error before any argument is read, so
    // parse_options reports it even on --help.
    for (const auto& [name, takes_value] : options)
        if (!setters().count(name))
            throw std::logic_error("usage.txt lists " + name + ", which the tool does not take");
    for (const auto& [name, set] : setters())
        if (!options.count(name)) throw std::logic_error("the tool takes " + name + ", which usage.txt does not list");
}

// Every --only and --lanes name is one usage.txt lists; a misspelt one would
// otherwise measure nothing without a word.
void check_names(const Options& o)
{
    // Only the names matter here; the flag for whether a value follows is ignored.
    auto scenarios = listed("Scenarios");
    for (const auto& s : o.only) {
        if (!scenarios.count(s)) throw std::runtime_error("unknown scenario " + s + " (--only); see --help");
        // browser-fps is listed in usage.txt, so it passes the first check, but it is refused
        // within this tool.
        if (s == "browser-fps")
            throw std::runtime_error("browser-fps runs on its own: scripts/bench --only browser-fps [its options]");
    }
    auto lanes = listed("Lanes");
    std::string chunk = o.chunk_lane_name();
    // Besides the listed lanes, only the chunk lane's name and that name with "-tls" are accepted,
    // and only when chunk_lane_name() is not empty.
    for (const auto& l : o.lanes)
        if (!lanes.count(l) && (chunk.empty() || (l != chunk && l != chunk + "-tls")))
            throw std::runtime_error("unknown lane " + l + " (--lanes); see --help");
    for (const auto& n : o.networks)
        if (n != "loopback" && n != "lan") throw std::runtime_error("unknown network " + n + " (--networks)");
    // A chunk_lane of 0 means no chunk lane; any other value must lie within 4096 to 65536
    // inclusive.
    if (o.chunk_lane && (o.chunk_lane < 4096 || o.chunk_lane > 65536))
        throw std::runtime_error("--chunk-lane takes 4096 to 65536");
    // This is a plain substring search, so even a config line that only mentions relay_chunk_size
    // is refused.
    if (o.chunk_lane && o.pelmora_config.find("relay_chunk_size") != std::string::npos)
        throw std::runtime_error(
            "--chunk-lane compares with the default pelmora: leave relay_chunk_size out of "
            "--pelmora-config");
}

}  // namespace

// o.bytes gets its default before the arguments are read, so --bytes and --quick can replace it.
Options parse_options(int argc, char** argv)
{
    const auto options = listed("Options:");
    check_usage_against_setters(options);
    Options o;
    o.bytes = GiB;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // --help exits at once. Arguments after it are never read, but one before it that failed
        // has already thrown.
        if (a == "--help" || a == "-h") {
            std::cout << usage_text;
            std::exit(0);
        }
        auto it = options.find(a);
        // Only exact names match, so a form such as "--reps=3" is an unknown option.
        if (it == options.end()) throw std::runtime_error("unknown option " + a + "; see --help");
        std::string v;
        // The next word is always taken as the value, even if it starts with "--".
        if (it->second) {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value; see --help");
            v = argv[++i];
        }
        // std::stoi, std::stod and std::stoull throw invalid_argument or out_of_range, both kinds
        // of logic_error. An option that takes no value gets an empty v.
        try {
            setters().at(a)(o, v);
        } catch (const std::logic_error&) {  // std::stoi and its kin
            throw std::runtime_error(a + " takes a number, not " + v);
        }
    }
    // The names are checked only after every argument is read, so --chunk-lane may come after
    // --lanes.
    check_names(o);
    // The workdir check comes after check_names, so a bad name is reported first.
    if (o.workdir.empty()) throw std::runtime_error("--workdir is required; see --help");
    // The processes under test start in folders of their own, so relative paths would point elsewhere.
    for (std::string* path : {&o.pelmora, &o.workdir, &o.docroot, &o.browser_script, &o.data_dir, &o.records_file})
        if (!path->empty()) *path = std::filesystem::absolute(*path).string();
    // Whole messages only, so the sink knows when the last one is in.
    o.bytes = (o.bytes + o.up_message - 1) / o.up_message * o.up_message;
    // o.bytes has been rounded up to whole messages: with bytes 10 and up_message 4, (10 + 3) / 4
    // * 4 gives 12. An exact multiple stays as it is.
    return o;
}

}  // namespace bench
