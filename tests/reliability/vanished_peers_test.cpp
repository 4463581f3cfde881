// Peers that are gone must not hold a relay: a browser that disappears
// without closing (a laptop put to sleep, lost Wi-Fi) is found by keep-alive
// probes on an idle relay and by the bound on unacknowledged data on a busy
// one, and browsers that leave while the relay's connect hangs take their
// relays with them at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "harness.hpp"
#include "proc_status.hpp"

namespace pelmora::test {
namespace {

// What a shell command printed, or nullopt when it could not run.
std::optional<std::string> command_output(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return std::nullopt;
    std::string text;
    std::array<char, 4096> chunk;
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) text.append(chunk.data(), n);
    return text;
}

// The line `ss -tnoe` gives for the TCP connection from local port `from`
// to remote port `to`.
std::string socket_line(const std::string& table, std::uint16_t from, std::uint16_t to)
{
    // Appended piece by piece: GCC 12 warns (wrongly) on `":" + std::to_string(n)`.
    std::string local(1, ':'), peer(1, ':');
    local.append(std::to_string(from)).push_back(' ');
    peer.append(std::to_string(to)).push_back(' ');
    std::size_t start = 0;
    while (start < table.size()) {
        std::size_t end = table.find('\n', start);
        std::string line = table.substr(start, end - start);
        std::size_t at_local = line.find(local);
        if (at_local != std::string::npos && line.find(peer, at_local + local.size()) != std::string::npos) return line;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

std::uint16_t local_port(const Connection& connection)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(connection.fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

std::uint16_t peer_port(const Connection& connection)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getpeername(connection.fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

TEST(VanishedPeers, BothSocketsOfAnIdleRelayProbe)
{
    if (!command_output("ss -V 2>/dev/null")->starts_with("ss utility")) GTEST_SKIP() << "no ss (iproute2)";
    RelayingPelmora pelmora;
    Relay relay = open_relay(pelmora.port, pelmora.vnc);

    std::string table = command_output("ss -tnoe state established").value_or("");
    // pelmora's side of the browser's connection, and its connection to the VNC server.
    std::string browser_side = socket_line(table, pelmora.port, local_port(relay.browser));
    std::string server_side = socket_line(table, peer_port(relay.server), pelmora.vnc.port);
    ASSERT_NE(browser_side, "") << table;
    ASSERT_NE(server_side, "") << table;
    EXPECT_NE(browser_side.find("timer:(keepalive,"), std::string::npos) << browser_side;
    EXPECT_NE(server_side.find("timer:(keepalive,"), std::string::npos) << server_side;
    // The test's own sockets keep the system default, which probes nothing.
    EXPECT_EQ(socket_line(table, local_port(relay.browser), pelmora.port).find("keepalive"), std::string::npos);
}

// Runs `body` in a child process in a network namespace of its own (so the
// namespace ends with it and leaves this process alone), where firewall rules
// can make a peer vanish without touching the machine's own network.
void in_network_namespace_of_its_own(void (*body)())
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    if (std::system("command -v nft >/dev/null && command -v ip >/dev/null") != 0) {
        GTEST_SKIP() << "needs nft (nftables) and ip (iproute2)";
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0) {
            std::perror("unshare(CLONE_NEWNET)");
            ::_exit(77);
        }
        if (std::system("ip link set lo up") != 0) ::_exit(77);
        body();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace could be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
}

// From now on nothing that matches `match` arrives: an nft rule on input.
void drop_packets(const std::string& match)
{
    const std::string rule =
        "nft add table inet vanish 2>/dev/null; "
        "nft add chain inet vanish input '{ type filter hook input priority 0; }' 2>/dev/null; "
        "nft add rule inet vanish input " +
        match + " drop";
    ASSERT_EQ(std::system(rule.c_str()), 0) << rule;
}

// The browser vanishes: nothing it sends arrives any more, acknowledgements
// of pelmora's data and of its keep-alive probes included. With `busy`, the
// VNC server goes on sending 10 KiB/s meanwhile: data towards the browser
// then stays unacknowledged, and keep-alive probes are never sent.
void relay_ends_when_the_browser_vanishes(bool busy)
{
    RelayingPelmora pelmora;
    Relay relay = open_relay(pelmora.port, pelmora.vnc);
    relay.browser.send(client_frame(BINARY, "hello"));
    ASSERT_EQ(relay.server.receive_exact(5), "hello");

    drop_packets("tcp sport " + std::to_string(local_port(relay.browser)));
    // Idle: 60 s, then six probes 10 s apart. Busy: two minutes without an
    // acknowledgement. Either way about two minutes.
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    const std::string second_of_updates(1024, 'u');
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        if (busy &&
            ::send(relay.server.fd, second_of_updates.data(), second_of_updates.size(), MSG_DONTWAIT | MSG_NOSIGNAL) <
                0 &&
            errno != EAGAIN) {
            ended = true;
        }
        pollfd p{relay.server.fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char byte;
            ended = ended || ::recv(relay.server.fd, &byte, 1, 0) <= 0;
        }
    }
    EXPECT_TRUE(ended) << "the relay outlived its vanished browser";
    EXPECT_FALSE(pelmora.process.wait(0ms).has_value()) << "pelmora ended";
}

TEST(VanishedPeers, RelayEndsWhenTheBrowserVanishes)
{
    in_network_namespace_of_its_own([] { relay_ends_when_the_browser_vanishes(false); });
}

TEST(VanishedPeers, BusyRelayEndsWhenTheBrowserVanishes)
{
    in_network_namespace_of_its_own([] { relay_ends_when_the_browser_vanishes(true); });
}

// As a probe of the relay found it: 25 relays whose VNC server's address
// drops every packet (a host that is down behind a firewall), and all their
// browsers leave at once. Each relay's connect would wait for the system's
// SYN retries, about two minutes, holding its two descriptors.
void browsers_that_leave_while_the_connect_hangs_leave_nothing_open()
{
    RelayingPelmora pelmora;
    drop_packets("tcp dport " + std::to_string(pelmora.vnc.port));
    ASSERT_TRUE(http_exchange(pelmora.port, "GET /defaults.json HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const std::size_t before = settled_descriptors(pelmora.process.pid);

    constexpr std::size_t browsers = 25;
    std::vector<Connection> opened;
    for (std::size_t i = 0; i < browsers; ++i) opened.push_back(open_websocket(pelmora.port));
    ASSERT_TRUE(eventually([&] { return open_descriptors(pelmora.process.pid) >= before + 2 * browsers; }))
        << open_descriptors(pelmora.process.pid) << " descriptors open, " << before << " before";
    opened.clear();
    EXPECT_TRUE(eventually([&] { return open_descriptors(pelmora.process.pid) == before; }, 2s))
        << open_descriptors(pelmora.process.pid) << " descriptors open, " << before << " before";
    // Leaving is no connect failure.
    EXPECT_EQ(pelmora.process.out().find("连接到"), std::string::npos) << pelmora.process.out();
    EXPECT_FALSE(pelmora.process.wait(0ms).has_value()) << "pelmora ended";
}

TEST(VanishedPeers, BrowsersThatLeaveWhileTheConnectHangsLeaveNothingOpen)
{
    in_network_namespace_of_its_own(browsers_that_leave_while_the_connect_hangs_leave_nothing_open);
}

}  // namespace
}  // namespace pelmora::test
