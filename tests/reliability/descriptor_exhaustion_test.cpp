// pelmora out of file descriptors: connections beyond the limit wait or are
// dropped, the accept loop pauses instead of spinning, a relay that cannot get
// a socket says so on the console, and everything comes back by itself once
// descriptors are free again; clients that announce huge bodies hold none.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "novnc_tree.hpp"
#include "probe.hpp"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;

// Descriptor numbers the process does not use, lowest first. The limit counts
// numbers, not descriptors: a new one gets the lowest free number and fails
// when that number is at or above the limit.
std::vector<std::size_t> free_numbers(int pid, std::size_t how_many)
{
    std::set<std::size_t> used;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        used.insert(std::stoul(entry.path().filename().string()));
    }
    std::vector<std::size_t> free;
    for (std::size_t n = 0; free.size() < how_many; ++n) {
        if (!used.contains(n)) free.push_back(n);
    }
    return free;
}

// A limit that leaves exactly `slots` descriptors to open.
std::size_t limit_leaving(int pid, std::size_t slots)
{
    return free_numbers(pid, slots + 1).back();
}

void expect_relay_works(std::uint16_t port, FakeVncServer& vnc)
{
    auto [browser, server] = open_relay(port, vnc);
    browser.send(client_frame(BINARY, "ping through"));
    EXPECT_EQ(server.receive_exact(12), "ping through");
    server.send("pong back");
    auto frame = read_frame(browser);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload, "pong back");
}

void expect_page_load(std::uint16_t port)
{
    auto reply = http_exchange(port, "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body.size(), vnc_html().size());
}

TEST(DescriptorExhaustion, PausesInsteadOfSpinningAndRecoversByItself)
{
    if (built_with_asan()) {
        // UBSan's vptr check probes memory through a pipe; with no descriptor
        // left that probe fails and it reports a bad object where there is none.
        GTEST_SKIP() << "the sanitizer runtime itself needs descriptors";
    }
    raise_own_descriptor_limit(1024);
    TempDir dir;
    FakeVncServer vnc;
    std::uint16_t port = free_port();
    dir.write("config.toml", config_text(port, vnc.address()));
    Process pelmora = start_serving(dir.path, port);
    expect_page_load(port);
    const std::size_t before = settled_descriptors(pelmora.pid);
    std::printf("[ figures  ] descriptors before: %zu\n", before);

    // The handshake's connection takes the last descriptor: the relay cannot
    // open its socket to the VNC server, says why, and drops the WebSocket.
    limit_descriptors(pelmora.pid, limit_leaving(pelmora.pid, 1));
    {
        Connection browser(port);
        browser.send(handshake_request());
        auto response = read_response(browser);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 101);
        EXPECT_TRUE(browser.closed_without_data()) << "dropped without a Close frame";
        const std::string line = "连接到 VNC Server " + vnc.address() + " 失败: Too many open files (os error 24)\n";
        EXPECT_TRUE(eventually([&] { return pelmora.out().ends_with(line); })) << pelmora.out();
        EXPECT_FALSE(vnc.accept(200ms).has_value());
    }

    // Ten descriptors left and thirty clients holding on: twenty of them wait
    // in the listen queue while every accept fails.
    ASSERT_EQ(settled_descriptors(pelmora.pid), before);
    limit_descriptors(pelmora.pid, limit_leaving(pelmora.pid, 10));
    std::vector<Connection> holders;
    for (int i = 0; i < 30; ++i) holders.emplace_back(port);
    ASSERT_TRUE(eventually([&] { return open_descriptors(pelmora.pid) == before + 10; }));
    Connection late(port);
    late.send("GET /defaults.json HTTP/1.1\r\nHost: localhost\r\n\r\n");

    std::this_thread::sleep_for(1500ms);  // several failed accepts have come and gone
    double cpu_start = cpu_seconds(pelmora.pid).value();
    std::this_thread::sleep_for(2s);
    double cpu_used = cpu_seconds(pelmora.pid).value() - cpu_start;
    std::printf("[ figures  ] CPU while out of descriptors: %.2f s in 2 s\n", cpu_used);
    EXPECT_LT(cpu_used, 0.5) << "the accept loop spins while out of descriptors";
    EXPECT_FALSE(pelmora.wait(0ms).has_value()) << "pelmora ended";
    EXPECT_EQ(open_descriptors(pelmora.pid), before + 10);

    // The accepted ten are served as usual meanwhile.
    holders[0].send("GET /mandatory.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto served = read_response(holders[0]);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->status, 200);

    // Free them all: the waiting client is answered without anyone's help.
    holders.clear();
    auto reply = read_response(late, false, 15s);
    ASSERT_TRUE(reply.has_value()) << "service did not come back after descriptors were freed";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{}\n");

    limit_descriptors(pelmora.pid, 4096);
    expect_page_load(port);
    expect_relay_works(port, vnc);
    late.shutdown_send();
    EXPECT_TRUE(late.closed_without_data(5s));
    EXPECT_TRUE(eventually([&] { return open_descriptors(pelmora.pid) == before; }, 10s))
        << open_descriptors(pelmora.pid) << " descriptors open, " << before << " before";
    std::printf("[ figures  ] descriptors after: %zu\n", open_descriptors(pelmora.pid));
}

// Sixty clients with room for only forty of them (40 descriptors beyond what
// the process holds itself, which grows with the machine's cores), each
// announcing a body of a gigabyte and sending none of it: were pelmora to
// wait for the bodies, they would hold every connection it can have. Each is
// answered at once and its connection closed, and a client after them is
// served.
TEST(DescriptorExhaustion, HugeBodiesAnnouncedHoldNoConnection)
{
    if (built_with_asan()) GTEST_SKIP() << "the sanitizer runtime itself needs descriptors";
    raise_own_descriptor_limit(1024);
    RelayingPelmora serving;
    const std::uint16_t port = serving.port;
    const int pid = serving.process.pid;
    expect_page_load(port);
    const std::size_t before = settled_descriptors(pid);
    limit_descriptors(pid, before + 40);

    std::vector<Connection> clients;
    for (int i = 0; i < 60; ++i) {
        clients.emplace_back(port);
        clients.back().send("POST /index.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000000\r\n\r\n");
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        auto reply = read_response(clients[i], false, 20s);
        ASSERT_TRUE(reply.has_value()) << "no answer while the body is awaited";
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->header("connection"), "close");
        EXPECT_TRUE(clients[i].closed_without_data(10s));
    }
    expect_page_load(port);
    limit_descriptors(pid, 4096);
    clients.clear();
    EXPECT_TRUE(eventually([&] { return open_descriptors(pid) == before; }, 10s))
        << open_descriptors(pid) << " descriptors open, " << before << " before";
}

}  // namespace
}  // namespace pelmora::test
