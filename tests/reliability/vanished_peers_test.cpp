// A browser that disappears without closing (a laptop put to sleep, lost
// Wi-Fi) must not hold its relay, and the VNC server's session, for ever:
// keep-alive probes on both sockets of a relay find it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "harness.hpp"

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

// In a network namespace of its own, where a firewall rule can make the
// browser vanish: from then on nothing it sends arrives, acknowledgements of
// keep-alive probes included.
void relay_ends_when_the_browser_vanishes()
{
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    RelayingPelmora pelmora;
    Relay relay = open_relay(pelmora.port, pelmora.vnc);
    relay.browser.send(client_frame(BINARY, "hello"));
    ASSERT_EQ(relay.server.receive_exact(5), "hello");

    const std::string drop = "nft add table inet vanish && "
                             "nft add chain inet vanish input '{ type filter hook input priority 0; }' && "
                             "nft add rule inet vanish input tcp sport " +
                             std::to_string(local_port(relay.browser)) + " drop";
    ASSERT_EQ(std::system(drop.c_str()), 0);
    // Idle 60 s, then six probes 10 s apart: about two minutes.
    EXPECT_TRUE(relay.server.closed_without_data(180s)) << "the relay outlived its vanished browser";
    EXPECT_FALSE(pelmora.process.wait(0ms).has_value()) << "pelmora ended";
}

TEST(VanishedPeers, RelayEndsWhenTheBrowserVanishes)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    if (std::system("command -v nft >/dev/null && command -v ip >/dev/null") != 0) {
        GTEST_SKIP() << "needs nft (nftables) and ip (iproute2)";
    }
    // In a child, so the namespace ends with it and leaves this process alone.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0) {
            std::perror("unshare(CLONE_NEWNET)");
            ::_exit(77);
        }
        relay_ends_when_the_browser_vanishes();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace could be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
}

}  // namespace
}  // namespace pelmora::test
