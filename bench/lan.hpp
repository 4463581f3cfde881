// The LAN lane's network: two network namespaces that the tool makes itself,
// one for the client and one for the relays with their VNC servers, joined by
// one veth pair per link, MTU 1500, each direction shaped by tbf to the link's
// rate. The kernel has no netem, so a link has a rate and no added delay.
// Addresses come from 198.18.0.0/15, the range kept for benchmarks; nothing
// outside the two namespaces can reach them.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "netns_thread.hpp"

namespace bench {

struct LanLink {
    std::string name;  // "1g", "100m": the link's column in the report
    int rate_mbit = 0;
    boost::asio::ip::address_v4 client_address, server_address;

    double bytes_per_s() const { return rate_mbit * 1e6 / 8; }
};

struct LanNetwork {
    std::string client_ns, server_ns;  // names under /run/netns
    std::vector<LanLink> links;
    std::string problem;  // why there is no LAN lane; empty when it is there
};

// Makes the namespaces and one link per rate (Mbit/s). Never throws: a
// machine that cannot make them gives a network with `problem` set, and
// nothing made is left behind. Namespaces left by an earlier run of the tool
// that was killed are removed first.
LanNetwork make_lan(const std::vector<int>& rates_mbit, const std::string& log_dir);

// Removes every namespace this run made, and with them the links. Safe to
// call twice, and on the way out from the signal thread.
void remove_made_namespaces();

// A thread into a namespace and back: the tests' (tests/support).
using pelmora::test::enter_netns;
using pelmora::test::InNetns;

}  // namespace bench
