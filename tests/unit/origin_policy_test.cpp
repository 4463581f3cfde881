// Which Origin and Host a handshake may carry: the table of cases, the
// absolute-form target, repeated header lines, and this machine's own names.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>

#include "platform/platform.hpp"
#include "websocket/origin_policy.hpp"

namespace pelmora {
namespace {

namespace http = boost::beast::http;
using Verdict = OriginAndHostVerdict;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The names are given here, not read from the system, so the table gives the same verdicts on any
// machine. The allowed entry is written in mixed case with a trailing dot, yet "vnc.example.org"
// and "vnc.EXAMPLE.org.:6080" both pass, so both sides are compared without case, trailing dot or
// port. Own names match whole: "mypc.corp.example" passes, but "other.corp.example" in the same
// domain does not.
const OriginPolicy POLICY{.allowed_hosts = {"VNC.Example.ORG."}, .own_host_names = {"mypc", "mypc.corp.example"}};

// Short names keep each table row on one line.
constexpr auto OK = Verdict::allowed;
constexpr auto BAD_ORIGIN = Verdict::origin_not_allowed;
constexpr auto BAD_HOST = Verdict::host_not_allowed;

// Host alone, or with the Origin a page at that address sends.
Headers host(std::string value)
{
    // A Host line alone, for the cases where no page sent an Origin.
    return {{"Host", std::move(value)}};
}

// The Origin line comes first, then the Host.
Headers page(std::string origin, std::string host_value)
{
    return {{"Origin", std::move(origin)}, {"Host", std::move(host_value)}};
}

// Appends rather than replaces, so a name already present becomes a second line, as
// OnlyTheFirstLineOfEachHeaderCounts needs.
Headers plus(Headers headers, std::string name, std::string value)
{
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
}

struct Case {
    const char* name;
    Headers headers;
    // When both tests would fail, the origin refusal is the one returned, as
    // "origin_checked_before_host" shows.
    Verdict expected;
};

const Case CASES[] = {
    // The Origin test.
    {"no_origin", host("localhost:6080"), OK},
    {"same_origin", page("http://localhost:6080", "localhost:6080"), OK},
    {"same_origin_other_case", page("http://LocalHost:6080", "localhost:6080"), OK},
    {"https_page_same_authority", page("https://localhost:6080", "localhost:6080"), OK},
    {"foreign_origin", page("http://evil.example", "localhost:6080"), BAD_ORIGIN},
    {"opaque_origin", page("null", "localhost:6080"), BAD_ORIGIN},
    {"origin_without_scheme", page("localhost:6080", "localhost:6080"), BAD_ORIGIN},
    {"origin_other_port", page("http://localhost:6081", "localhost:6080"), BAD_ORIGIN},
    {"origin_with_path", page("http://localhost:6080/", "localhost:6080"), BAD_ORIGIN},
    {"origin_checked_before_host", page("http://evil.example", "rebind.attacker.example"), BAD_ORIGIN},

    // Default ports, both ways round.
    {"http_origin_host_80", page("http://192.168.1.10", "192.168.1.10:80"), OK},
    {"http_origin_80_host_bare", page("http://192.168.1.10:80", "192.168.1.10"), OK},
    {"https_origin_host_443", page("https://192.168.1.10", "192.168.1.10:443"), OK},
    {"https_origin_443_host_bare", page("https://192.168.1.10:443", "192.168.1.10"), OK},
    {"both_bare", page("https://192.168.1.10", "192.168.1.10"), OK},
    {"http_origin_host_443", page("http://192.168.1.10", "192.168.1.10:443"), BAD_ORIGIN},
    {"https_origin_host_80", page("https://192.168.1.10", "192.168.1.10:80"), BAD_ORIGIN},
    {"http_origin_8080_host_bare", page("http://192.168.1.10:8080", "192.168.1.10"), BAD_ORIGIN},
    {"other_scheme_no_default", page("ftp://192.168.1.10", "192.168.1.10:80"), BAD_ORIGIN},

    // Behind a reverse proxy: X-Forwarded-Host names the public side and the
    // Host rule is the proxy's business.
    {"proxy",
     plus(plus(page("https://vnc.example.net", "127.0.0.1:6080"), "X-Forwarded-Host", "vnc.example.net"),
          "X-Forwarded-Proto", "https"),
     OK},
    {"proxy_passes_host_through", plus(page("https://vnc.example.net", "vnc.example.net"), "X-Forwarded-Host", "x"),
     OK},
    {"proxy_default_port",
     plus(page("https://vnc.example.net", "127.0.0.1:6080"), "X-Forwarded-Host",
          " vnc.example.net:443 , inner.internal"),
     OK},
    {"proxy_only_first_forwarded_host",
     plus(page("http://inner.internal", "127.0.0.1:6080"), "X-Forwarded-Host", "vnc.example.net, inner.internal"),
     BAD_ORIGIN},
    {"proxy_without_origin", plus(host("vnc.example.net"), "X-Forwarded-Host", "vnc.example.net"), OK},
    // An empty one names no proxy: the Host rule holds.
    {"empty_forwarded_host", plus(host("rebind.attacker.example:6080"), "X-Forwarded-Host", ""), BAD_HOST},
    {"empty_first_forwarded_entry",
     plus(host("rebind.attacker.example:6080"), "X-Forwarded-Host", " , vnc.example.net"), BAD_HOST},
    {"empty_forwarded_host_with_origin",
     plus(page("http://rebind.attacker.example:6080", "rebind.attacker.example:6080"), "X-Forwarded-Host", ""),
     BAD_HOST},
    {"forwarded_proto_mismatch",
     plus(plus(page("http://vnc.example.net", "127.0.0.1:6080"), "X-Forwarded-Host", "vnc.example.net"),
          "X-Forwarded-Proto", "https"),
     BAD_ORIGIN},
    {"forwarded_proto_mismatch_direct",
     plus(page("http://localhost:6080", "localhost:6080"), "X-Forwarded-Proto", "https"), BAD_ORIGIN},
    {"forwarded_proto_first_entry_any_case",
     plus(page("https://localhost:6080", "localhost:6080"), "X-Forwarded-Proto", " HTTPS , http"), OK},
    {"forwarded_proto_without_origin", plus(host("localhost:6080"), "X-Forwarded-Proto", "https"), OK},

    // The Host rule: DNS rebinding.
    {"rebinding", page("http://rebind.attacker.example:6080", "rebind.attacker.example:6080"), BAD_HOST},
    {"rebinding_trailing_dot", page("http://rebind.attacker.example.:6080", "rebind.attacker.example.:6080"), BAD_HOST},
    {"rebinding_without_origin", host("rebind.attacker.example:6080"), BAD_HOST},
    {"ipv4", page("http://192.168.1.10:6080", "192.168.1.10:6080"), OK},
    {"ipv4_no_port", host("10.0.0.1"), OK},
    {"ipv4_lookalike_name", host("1.2.3.4.attacker.example"), BAD_HOST},
    {"ipv4_out_of_range", host("256.1.1.1"), BAD_HOST},
    {"ipv6", page("http://[::1]:6080", "[::1]:6080"), OK},
    {"ipv6_no_port", host("[fe80::1]"), OK},
    {"brackets_around_a_name", host("[rebind.attacker.example]:6080"), BAD_HOST},
    {"localhost", host("localhost"), OK},
    {"localhost_trailing_dot_and_case", host("LocalHost.:6080"), OK},
    {"under_localhost", page("http://app.localhost:6080", "app.localhost:6080"), OK},
    {"localhost_as_subdomain", host("localhost.attacker.example:6080"), BAD_HOST},
    {"single_label", page("http://mypc:6080", "mypc:6080"), OK},
    {"single_label_other_machine", host("Printer."), OK},
    {"dot_local", host("mypc.local:6080"), OK},
    {"dot_lan", host("nas.LAN"), OK},
    {"dot_home_arpa", host("mypc.home.arpa:6080"), OK},
    {"dot_internal", host("vm.corp.internal"), OK},
    {"local_as_label", host("local.attacker.example"), BAD_HOST},
    {"home_arpa_as_labels", host("home.arpa.attacker.example"), BAD_HOST},
    {"internal_without_dot", host("attacker-internal.example"), BAD_HOST},
    {"own_name_with_domain", page("http://mypc.corp.example:6080", "mypc.corp.example:6080"), OK},
    {"own_name_case_and_dot", host("MYPC.Corp.Example.:6080"), OK},
    {"neighbour_in_own_domain", host("other.corp.example:6080"), BAD_HOST},
    {"allowed_host", page("https://vnc.example.org", "vnc.example.org"), OK},
    {"allowed_host_case_dot_port", host("vnc.EXAMPLE.org.:6080"), OK},
    {"allowed_host_subdomain", host("www.vnc.example.org"), BAD_HOST},
    {"no_host", {}, BAD_HOST},
    {"empty_host", host(""), BAD_HOST},
    {"port_only", host(":6080"), BAD_HOST},
    {"empty_port", host("localhost:"), BAD_HOST},
    {"port_not_a_number", host("localhost:http"), BAD_HOST},
    {"port_out_of_range", host("localhost:65536"), BAD_HOST},
    // An octet with a leading zero is octal to some readers: a name, and not
    // one of ours.
    {"ipv4_leading_zero", host("010.0.0.1:6080"), BAD_HOST},
    // An Origin is read as a Host is, also where only X-Forwarded-Host, which
    // no Host rule has seen, would match it.
    {"origin_escape_matching_forwarded_host",
     plus(page("http://vnc%2eexample", "127.0.0.1:6080"), "X-Forwarded-Host", "vnc%2eexample"), BAD_ORIGIN},
    {"origin_brackets_around_a_name_matching_forwarded_host",
     plus(page("http://[vnc.example]", "127.0.0.1:6080"), "X-Forwarded-Host", "[vnc.example]"), BAD_ORIGIN},
};

// The same request that handshake() builds in handshake_test.cpp, but returned, so a test can
// still change its target; insert keeps repeated names as separate lines.
http::request_header<> request_with(const Headers& headers)
{
    http::request_header<> request;
    request.method(http::verb::get);
    request.target("/websockify");
    request.version(11);
    for (const auto& [name, value] : headers) request.insert(name, value);
    return request;
}

// Verdicts are compared as names so that a failure prints a readable word; "?" is reached only by
// a value outside the three.
const char* verdict_name(Verdict verdict)
{
    switch (verdict) {
    case Verdict::allowed: return "allowed";
    case Verdict::origin_not_allowed: return "origin_not_allowed";
    case Verdict::host_not_allowed: return "host_not_allowed";
    }
    return "?";
}

// The Host rule as these rows hold it: IPv4 literals in range and without leading zeros pass, and
// so do bracketed IPv6, localhost and names under it, single-label names, names ending in .local,
// .lan, .home.arpa or .internal, and the policy's names, in any case and with a trailing dot. A
// name that merely contains such a label elsewhere is refused, as are brackets round a name, an
// empty host, a lone port, and an empty, non-numeric or over-65535 port. The Origin's host is read
// by the same rules.
TEST(HandshakeOrigin, Table)
{
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        // false means a plain connection, where a left-out port stands for the default of the
        // Origin's own scheme.
        EXPECT_STREQ(verdict_name(check_handshake_origin_and_host(request_with(c.headers), false, POLICY)),
                     verdict_name(c.expected));
    }
}

// An absolute-form target's authority is the request's host (RFC 9112,
// 3.2.2): the Host header is then ignored, by both tests.
TEST(HandshakeOrigin, AbsoluteFormTargetNamesTheHost)
{
    // With an absolute-form target, its authority takes the Host header's place in both tests. A
    // local name in the target passes whatever Host says, an outside one is refused even beside a
    // local Host, and the Origin must match the target, not the Host. A query, or no path at all,
    // changes nothing.
    struct {
        const char* name;
        std::string target;
        Headers headers;
        Verdict expected;
    } cases[] = {
        {"rebound_name_in_target", "http://rebind.attacker.example:6080/websockify", host("localhost:6080"), BAD_HOST},
        {"local_name_in_target", "http://localhost:6080/websockify?x", host("rebind.attacker.example:6080"), OK},
        {"origin_matches_target", "http://localhost:6080/websockify",
         page("http://localhost:6080", "rebind.attacker.example:6080"), OK},
        {"origin_matches_only_host", "http://rebind.attacker.example:6080/websockify",
         page("http://localhost:6080", "localhost:6080"), BAD_ORIGIN},
        {"target_without_path", "http://localhost:6080", host("rebind.attacker.example"), OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::request_header<> request = request_with(c.headers);
        // Set after the headers, so the absolute form replaces the "/websockify" that request_with
        // put in.
        request.target(c.target);
        EXPECT_STREQ(verdict_name(check_handshake_origin_and_host(request, false, POLICY)), verdict_name(c.expected));
    }
}

// Over TLS the page must be an https one, and a port left out on either
// side stands for 443.
TEST(HandshakeOrigin, OverTlsTheOriginIsAnHttpsOne)
{
    // Over TLS (true below) the Origin's scheme must be https, in any case, and a left-out port on
    // either side means 443. The Host rule still applies, and with no Origin it is the only test.
    struct {
        const char* name;
        Headers headers;
        Verdict expected;
    } cases[] = {
        {"https page, same authority", page("https://localhost:6080", "localhost:6080"), OK},
        {"http page, same authority", page("http://localhost:6080", "localhost:6080"), BAD_ORIGIN},
        {"http page with a port of 443", page("http://localhost:443", "localhost"), BAD_ORIGIN},
        {"no port on either side", page("https://localhost", "localhost"), OK},
        {"443 in Host only", page("https://localhost", "localhost:443"), OK},
        {"443 in Origin only", page("https://localhost:443", "localhost"), OK},
        {"another port in Origin", page("https://localhost:6080", "localhost"), BAD_ORIGIN},
        {"the scheme in any case", page("HTTPS://localhost:6080", "localhost:6080"), OK},
        {"no Origin at all", host("localhost:6080"), OK},
        {"a rebinding name is still refused", page("https://rebind.attacker.example", "rebind.attacker.example"),
         BAD_HOST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(verdict_name(check_handshake_origin_and_host(request_with(c.headers), true, POLICY)),
                     verdict_name(c.expected));
    }
}

// Only the first line of Host and of Origin is read: the same two Host values pass or fail
// depending on their order, and a matching second Origin does not save a foreign first one.
TEST(HandshakeOrigin, OnlyTheFirstLineOfEachHeaderCounts)
{
    Headers two_hosts = plus(host("localhost:6080"), "Host", "rebind.attacker.example:6080");
    EXPECT_EQ(check_handshake_origin_and_host(request_with(two_hosts), false, POLICY), OK);
    Headers rebinding_first = plus(host("rebind.attacker.example:6080"), "Host", "localhost:6080");
    EXPECT_EQ(check_handshake_origin_and_host(request_with(rebinding_first), false, POLICY), BAD_HOST);
    Headers two_origins = plus(page("http://evil.example", "localhost:6080"), "Origin", "http://localhost:6080");
    EXPECT_EQ(check_handshake_origin_and_host(request_with(two_origins), false, POLICY), BAD_ORIGIN);
}

// A dotted name outside the built-in forms is refused under an empty policy and passes once either
// list holds it; the own_host_names entry matches even though it is written in another case.
TEST(HandshakeOrigin, NamesComeOnlyFromThePolicy)
{
    const OriginPolicy nothing{.allowed_hosts = {}, .own_host_names = {}};
    const OriginPolicy allowed{.allowed_hosts = {"vnc.example.org"}, .own_host_names = {}};
    const OriginPolicy own{.allowed_hosts = {}, .own_host_names = {"VNC.example.org"}};
    const OriginPolicy empty_entries{.allowed_hosts = {"", "."}, .own_host_names = {""}};
    auto request = request_with(page("http://vnc.example.org:6080", "vnc.example.org:6080"));
    EXPECT_EQ(check_handshake_origin_and_host(request, false, nothing), BAD_HOST);
    EXPECT_EQ(check_handshake_origin_and_host(request, false, allowed), OK);
    EXPECT_EQ(check_handshake_origin_and_host(request, false, own), OK);
    // An empty entry must not let an empty Host through.
    EXPECT_EQ(check_handshake_origin_and_host(request_with(host("")), false, empty_entries), BAD_HOST);
    // A lone dot as the Host is refused too, even though the lists hold "" and ".".
    EXPECT_EQ(check_handshake_origin_and_host(request_with(host(".")), false, empty_entries), BAD_HOST);
}

// refused_host_name gives a name only when the verdict is a Host refusal of a Host that parses, in
// lower case with the trailing dot and port taken off, as "lan_name" shows. An allowed request, an
// Origin refusal, a missing Host and a Host with a bad port each give nullopt.
TEST(HandshakeOrigin, TheRefusedHostNameIsTheOneToAllow)
{
    // What the console line names: only a Host refusal, in the form that
    // allowed_hosts compares.
    struct Case {
        const char* name;
        Headers headers;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"lan_name", page("http://MyPC.Fritz.Box.:6080", "MyPC.Fritz.Box.:6080"), "mypc.fritz.box"},
        {"no_origin", host("mypc.fritz.box"), "mypc.fritz.box"},
        {"allowed", page("http://localhost:6080", "localhost:6080"), std::nullopt},
        {"origin_refused", page("http://evil.example", "mypc.fritz.box:6080"), std::nullopt},
        {"no_host", {}, std::nullopt},
        {"malformed_host", host("mypc.fritz.box:http"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refused_host_name(request_with(c.headers), false, POLICY), c.expected);
    }
}

TEST(OwnHostNames, TheSystemNamesThisMachine)
{
    // These names are read from the running system, so only their properties are checked: at least
    // one name, none empty, and none listed twice, which is found by sorting a copy and looking
    // for equal neighbours.
    std::vector<std::string> names = platform::own_host_names();
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) EXPECT_FALSE(name.empty());
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a name is listed twice";

    // The machine is reachable under its own names, whatever they are.
    OriginPolicy policy = make_origin_policy({});
    // make_origin_policy({}) fills own_host_names with this same list in the same order, since
    // vector equality is ordered; each name must then pass as both Origin and Host on port 6080.
    EXPECT_EQ(policy.own_host_names, names);
    for (const auto& name : names) {
        auto request = request_with(page("http://" + name + ":6080", name + ":6080"));
        EXPECT_EQ(check_handshake_origin_and_host(request, false, policy), OK) << name;
    }
}

}  // namespace
}  // namespace pelmora
