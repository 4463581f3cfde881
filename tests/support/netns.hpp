// A link of the test's own between two network namespaces that it makes
// itself: one veth pair at MTU 1500, as across a LAN, with addresses from
// 198.18.0.0/15 (the range kept for benchmarks), which nothing outside the
// two namespaces can reach. The namespaces go when the link does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "harness.hpp"
#include "netns_thread.hpp"

namespace pelmora::test {

struct VethLink {
    std::string near_ns, far_ns;  // names under /run/netns
    std::string near_address = "198.18.0.1", far_address = "198.18.0.2";
    std::string problem;  // why there is no link (not root, no ip tool); empty when made

    VethLink();
    ~VethLink();
    VethLink(const VethLink&) = delete;
    VethLink& operator=(const VethLink&) = delete;
};

// A TCP connection from the calling thread's namespace to `ipv4`:`port`.
Connection connect_to(const std::string& ipv4, std::uint16_t port);

// One request from the near end of `link` to its far address at `port`, over
// TLS (the tests' client) when `tls` is set; none when the handshake or the
// response failed.
std::optional<HttpResponse> exchange_from_near_end(const VethLink& link, std::uint16_t port, bool tls,
                                                   const std::string& request);

// A pelmora of its own at the far end of a veth link, relaying to a fake VNC
// server beside it; its clients connect from the near end. Nothing is made
// when the link could not be (`link.problem`).
struct PelmoraAcrossVeth {
    VethLink link;
    TempDir dir;
    std::optional<FakeVncServer> vnc;
    std::uint16_t port = 6081;  // the far namespace is the test's own
    std::optional<Process> process;

    PelmoraAcrossVeth();
    Connection connect();  // to pelmora, from the near end
    Relay open_relay();    // throws when either end fails
};

// The one PelmoraAcrossVeth that the rows of a table share, made for the
// first row that asks; nullptr, and a line that says why, when there can be
// none.
PelmoraAcrossVeth* across_veth_for(std::optional<PelmoraAcrossVeth>& across, const char* row);

}  // namespace pelmora::test
