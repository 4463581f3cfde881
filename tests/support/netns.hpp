// A link of the test's own between two network namespaces that it makes
// itself: one veth pair at MTU 1500, as across a LAN, with addresses from
// 198.18.0.0/15 (the range kept for benchmarks), which nothing outside the
// two namespaces can reach. The namespaces go when the link does. The far
// end's traffic towards the near end may be slowed by a token bucket (tc's
// tbf), as by a slow uplink's router: what it drops is lost far from the
// sender, which sees losses and backs off, as across the Internet. (On the
// sender's own interface a full queue would tell the sender to wait, and
// nothing would be lost.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "harness.hpp"
#include "netns_thread.hpp"

namespace pelmora::test {

// A rate for the far end's traffic towards the near end: tc's words for it,
// and the bytes a second it lets through once its burst is spent. Its bucket
// holds a 32 KB burst and its queue 50 ms: a sender that fills the link
// loses segments in runs and backs off its retransmissions for seconds.
struct LinkRate {
    const char* tc;
    std::size_t bytes_per_second;
};
inline constexpr LinkRate KBIT_32{"32kbit", 4'000}, KBIT_64{"64kbit", 8'000};

struct VethLink {
    std::string near_ns, far_ns;  // names under /run/netns
    std::string near_address = "198.18.0.1", far_address = "198.18.0.2";
    std::string problem;  // why there is no link (not root, no ip tool); empty when made

    explicit VethLink(std::optional<LinkRate> towards_near = std::nullopt);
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
// server beside it; its clients connect from the near end, over TLS when it
// has https on. Nothing is made when the link could not be (`link.problem`).
struct PelmoraAcrossVeth {
    VethLink link;
    bool tls = false;
    TempDir dir;
    std::optional<FakeVncServer> vnc;
    std::uint16_t port = 6081;  // the far namespace is the test's own
    std::optional<Process> process;

    explicit PelmoraAcrossVeth(std::optional<LinkRate> towards_near = std::nullopt, bool https = false);
    Connection connect();  // to pelmora, from the near end; over TLS with https on
    Relay open_relay();    // throws when either end fails
};

// The one PelmoraAcrossVeth that the rows of a table share for each link
// rate (none: a link at full speed), made for the first row that asks;
// nullptr, and a line that says why, when there can be none.
struct AcrossVethLinks {
    bool https = false;
    std::map<std::string, std::optional<PelmoraAcrossVeth>> by_rate{};
};
PelmoraAcrossVeth* across_veth_for(AcrossVethLinks& links, const char* row,
                                   std::optional<LinkRate> towards_near = std::nullopt);

}  // namespace pelmora::test
