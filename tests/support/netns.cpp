// The test's own network namespaces and their veth link (netns.hpp).
#include "netns.hpp"

#include "tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pelmora::test {

namespace {

// The command's output is thrown away; the call succeeds only when the shell exits with status 0.
bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

VethLink::VethLink(std::optional<LinkRate> towards_near)
{
    if (::geteuid() != 0) {
        problem = "not root: making network namespaces needs CAP_SYS_ADMIN";
        return;
    }
    // Several links of one test side by side (one per rate) each have their own.
    static std::atomic<int> links_made{0};
    // The process id keeps test processes running side by side apart, and the counter keeps the
    // links of one process apart.
    const std::string tag = "pelmora-test-" + std::to_string(::getpid()) + "-" + std::to_string(links_made++) + "-";
    // A name is stored only after its `ip netns add` succeeded, so the destructor deletes only
    // namespaces that exist. If the far one fails, the near one is still removed.
    for (auto [name, suffix] : {std::pair{&near_ns, "near"}, {&far_ns, "far"}}) {
        if (!run("ip netns add " + tag + suffix)) {
            problem = "ip netns add " + tag + suffix + " failed";
            return;
        }
        *name = tag + suffix;
    }
    // The veth pair is created with each end already in its own namespace. On any failure
    // `problem` is set and the namespaces are left for the destructor to remove.
    const std::string commands[] = {
        "ip link add veth0 netns " + near_ns + " type veth peer name veth0 netns " + far_ns,
        "ip -n " + near_ns + " link set lo up",
        "ip -n " + far_ns + " link set lo up",
        "ip -n " + near_ns + " addr add " + near_address + "/24 dev veth0",
        "ip -n " + far_ns + " addr add " + far_address + "/24 dev veth0",
        "ip -n " + near_ns + " link set veth0 mtu 1500 up",
        "ip -n " + far_ns + " link set veth0 mtu 1500 up",
    };
    for (const std::string& command : commands) {
        if (!run(command)) {
            problem = command + " failed";
            return;
        }
    }
    // Without a rate the link runs at full speed, and no ifb or tc setup is needed.
    if (!towards_near) return;
    // What arrives at the near end goes through an intermediate device (ifb),
    // whose queue is the token bucket: tc shapes only what leaves a device.
    const std::string shaping[] = {
        "ip -n " + near_ns + " link add ifb0 type ifb",
        "ip -n " + near_ns + " link set ifb0 up",
        "ip netns exec " + near_ns + " tc qdisc add dev veth0 handle ffff: ingress",
        "ip netns exec " + near_ns +
            " tc filter add dev veth0 parent ffff: protocol all u32 match u32 0 0 action mirred egress redirect dev "
            "ifb0",
        "ip netns exec " + near_ns + " tc qdisc add dev ifb0 root tbf rate " + towards_near->tc +
            " burst 32kb latency 50ms",
    };
    for (const std::string& command : shaping) {
        if (!run(command)) {
            problem = command + " failed (no ifb or tc here?)";
            return;
        }
    }
}

VethLink::~VethLink()
{
    // The veth pair goes with its namespaces.
    for (const std::string* name : {&near_ns, &far_ns}) {
        // A link that failed before its namespaces were made has empty names, and nothing is
        // deleted for it.
        if (!name->empty()) run("ip netns del " + *name);
    }
}

Connection connect_to(const std::string& ipv4, std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The error text is taken before `close`, which could change errno.
        std::string why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("connect to " + ipv4 + ":" + std::to_string(port) + ": " + why);
    }
    return Connection::adopt(fd);
}

std::optional<HttpResponse> exchange_from_near_end(const VethLink& link, std::uint16_t port, bool tls,
                                                   const std::string& request)
{
    std::optional<Connection> connection;
    {
        // The guard covers only the connect: the socket stays in the near namespace after the
        // thread goes back.
        InNetns here(link.near_ns);
        connection.emplace(connect_to(link.far_address, port));
    }
    if (tls) {
        // The TCP connection is moved into the TLS client; a failed handshake gives no connection
        // and so no response.
        TlsOpened opened = start_tls(std::move(*connection));
        if (!opened.connection) return std::nullopt;
        connection.emplace(std::move(*opened.connection));
    }
    connection->send(request);
    return read_response(*connection);
}

// When the link could not be made, `vnc` and `process` stay empty, and callers check
// `link.problem` first.
PelmoraAcrossVeth::PelmoraAcrossVeth(std::optional<LinkRate> towards_near, bool https) : link(towards_near), tls(https)
{
    if (!link.problem.empty()) return;
    // The guard lasts for the whole body, so the fake VNC listener and the pelmora process both
    // start inside the far namespace. That is why the fixed port cannot collide with other tests.
    InNetns there(link.far_ns);
    vnc.emplace();
    dir.write("config.toml", config_text(port, vnc->address()) + (tls ? "https = true\n" : ""));
    process.emplace(start_serving(dir.path, port));
}

Connection PelmoraAcrossVeth::connect()
{
    std::optional<Connection> tcp;
    {
        InNetns here(link.near_ns);
        tcp.emplace(connect_to(link.far_address, port));
    }
    if (!tls) return std::move(*tcp);
    TlsOpened opened = start_tls(std::move(*tcp));
    // Unlike `exchange_from_near_end`, a failed TLS handshake here throws, with the client's error
    // text.
    if (!opened.connection) throw std::runtime_error("no TLS across the veth link: " + opened.error);
    return std::move(*opened.connection);
}

Relay PelmoraAcrossVeth::open_relay()
{
    Connection browser = connect();
    browser.send(handshake_request());
    // The 101 response is read before accepting, because pelmora connects to the VNC server only
    // after the handshake; the accept then waits up to its default 5 s.
    auto response = read_response(browser, false);
    if (!response || response->status != 101) throw std::runtime_error("no 101 across the veth link");
    auto server = vnc->accept();
    if (!server) throw std::runtime_error("the relay did not connect to the VNC server");
    return Relay{std::move(browser), std::move(*server)};
}

PelmoraAcrossVeth* across_veth_for(AcrossVethLinks& links, const char* row, std::optional<LinkRate> towards_near)
{
    // The map is keyed by tc's rate text, with "" for full speed, so rows asking for the same rate
    // share one entry. `operator[]` adds an empty slot the first time a rate is asked for.
    std::optional<PelmoraAcrossVeth>& across = links.by_rate[towards_near ? towards_near->tc : ""];
    if (!across) across.emplace(towards_near, links.https);
    // A failed link is kept too, so every later row with that rate prints its own skip line and
    // gets nullptr, without trying again.
    if (across->link.problem.empty()) return &*across;
    std::printf("[ skipped  ] %s: %s\n", row, across->link.problem.c_str());
    return nullptr;
}

}  // namespace pelmora::test
