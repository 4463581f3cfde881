// The LAN lane's namespaces and shaped links: made, joined and removed (lan.hpp).
#include "lan.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "common.hpp"
#include "processes.hpp"

namespace bench {

namespace {

const std::string ns_prefix = "pelmora-bench-";

std::mutex made_mutex;
std::vector<std::string> made;

// One ip or tc command; its output, when it fails, is the reason given.
std::string run(const std::vector<std::string>& argv, const std::string& log_dir)
{
    std::string out = log_dir + "/lan-command.out";
    int status = run_to_end({argv, "", out, {}}, std::chrono::milliseconds(10000));
    if (status == 0) return "";
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    std::string said = read_file(out);
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    return command + " failed (" + (status < 0 ? std::string("did not end") : "status " + std::to_string(status)) +
           (said.empty() ? "" : ": " + said) + ")";
}

// Namespaces of a run of the tool that was killed before it could remove
// them: the PID in their name is gone.
void remove_stale_namespaces(const std::string& log_dir)
{
    std::string listing = log_dir + "/lan-list.out";
    if (run_to_end({{"ip", "netns", "list"}, "", listing, {}}, std::chrono::milliseconds(10000)) != 0) return;
    std::istringstream in(read_file(listing));
    for (std::string line; std::getline(in, line);) {
        std::string name = line.substr(0, line.find(' '));
        if (name.rfind(ns_prefix, 0) != 0) continue;
        long pid = std::strtol(name.c_str() + ns_prefix.size(), nullptr, 10);
        if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
        run({"ip", "netns", "del", name}, log_dir);
    }
}

std::string make_link(const LanNetwork& net, std::size_t i, LanLink& link, const std::string& log_dir)
{
    std::string dev = "lan" + std::to_string(i);
    std::string subnet = "198.18." + std::to_string(i + 1) + ".";
    link.client_address = boost::asio::ip::make_address_v4(subnet + "1");
    link.server_address = boost::asio::ip::make_address_v4(subnet + "2");
    // The bucket holds a millisecond at the link's rate (ten frames at
    // least): bursts no longer than a switch port would pass on.
    long burst = std::max<long>(static_cast<long>(link.bytes_per_s() / 1000), 10 * 1514);
    std::string rate = std::to_string(link.rate_mbit) + "mbit";
    std::vector<std::vector<std::string>> commands = {
        {"ip", "link", "add", dev, "netns", net.client_ns, "type", "veth", "peer", "name", dev, "netns", net.server_ns},
    };
    for (const auto& [ns, address] :
         {std::pair{net.client_ns, link.client_address}, {net.server_ns, link.server_address}}) {
        commands.push_back({"ip", "-n", ns, "addr", "add", address.to_string() + "/24", "dev", dev});
        commands.push_back({"ip", "-n", ns, "link", "set", dev, "mtu", "1500", "up"});
        // Each end shapes what it sends: both directions at the link's rate,
        // with a queue of 5 ms, as a switch port with a modest buffer.
        commands.push_back({"tc", "-n", ns, "qdisc", "add", "dev", dev, "root", "tbf", "rate", rate, "burst",
                            std::to_string(burst), "latency", "5ms"});
    }
    for (const auto& c : commands)
        if (auto problem = run(c, log_dir); !problem.empty()) return problem;
    return "";
}

}  // namespace

LanNetwork make_lan(const std::vector<int>& rates_mbit, const std::string& log_dir)
{
    auto failed = [](std::string problem) {
        LanNetwork none;
        none.problem = std::move(problem);
        return none;
    };
    if (geteuid() != 0) return failed("not run as root: making network namespaces needs CAP_SYS_ADMIN");
    LanNetwork net;
    remove_stale_namespaces(log_dir);
    std::string tag = ns_prefix + std::to_string(getpid());
    for (auto [name, suffix] : {std::pair{&net.client_ns, "-c"}, {&net.server_ns, "-s"}}) {
        auto problem = run({"ip", "netns", "add", tag + suffix}, log_dir);
        if (problem.empty()) {
            *name = tag + suffix;
            std::lock_guard lock(made_mutex);
            made.push_back(*name);
        }
        if (problem.empty()) problem = run({"ip", "-n", *name, "link", "set", "lo", "up"}, log_dir);
        if (!problem.empty()) {
            remove_made_namespaces();
            return failed(problem);
        }
    }
    for (std::size_t i = 0; i < rates_mbit.size(); ++i) {
        LanLink link;
        link.rate_mbit = rates_mbit[i];
        link.name = rates_mbit[i] % 1000 == 0 ? std::to_string(rates_mbit[i] / 1000) + "g"
                                              : std::to_string(rates_mbit[i]) + "m";
        if (auto problem = make_link(net, i, link, log_dir); !problem.empty()) {
            remove_made_namespaces();
            return failed(problem);
        }
        net.links.push_back(link);
    }
    return net;
}

void remove_made_namespaces()
{
    std::vector<std::string> names;
    {
        std::lock_guard lock(made_mutex);
        names.swap(made);
    }
    // The veth pairs go with their namespaces.
    for (const auto& ns : names) run_to_end({{"ip", "netns", "del", ns}, "", "", {}}, std::chrono::milliseconds(10000));
}

}  // namespace bench
