// A console that takes no more writes (a paused terminal, a pipe nobody
// reads) must not stop the service: the relay's connect-failure lines queue
// up or are dropped, while pages and working relays are answered as before.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace pelmora::test {
namespace {

TEST(BlockedConsole, ServiceGoesOnWhenNobodyReadsStandardOutput)
{
    TempDir dir;
    const std::uint16_t web_port = free_port();
    const std::uint16_t vnc_port = free_port();  // nothing listens there yet
    dir.write("config.toml", config_text(web_port, "127.0.0.1:" + std::to_string(vnc_port)));
    Process pelmora = start_pelmora(dir.path, {}, Stdout::unread_pipe);
    std::string banner = pelmora.read_stdout_lines(4);
    ASSERT_NE(banner.find("Config file loaded: config.toml\n"), std::string::npos) << banner;
    // The banner may come before the listener is up: a refused connection
    // here is a retry, not a failure.
    ASSERT_TRUE(eventually([&] { return accepts_connections(web_port); }));
    ASSERT_TRUE(http_exchange(web_port, "GET /defaults.json HTTP/1.1\r\n\r\n").has_value());

    // Each refused relay prints a line of some 90 bytes: far more than the
    // one-page pipe holds, and more than one per worker.
    for (int i = 0; i < 150; ++i) {
        SCOPED_TRACE("relay " + std::to_string(i));
        Connection browser(web_port);
        browser.send(handshake_request());
        auto response = read_response(browser, false, 2s);
        ASSERT_TRUE(response.has_value());
        ASSERT_EQ(response->status, 101);
        ASSERT_TRUE(browser.closed_without_data(2s));
    }

    auto page = http_exchange(web_port, "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);

    FakeVncServer vnc_server(vnc_port);
    Connection browser(web_port);
    browser.send(handshake_request() + client_frame(2, "ping through"));
    auto response = read_response(browser, false, 2s);
    ASSERT_TRUE(response.has_value());
    ASSERT_EQ(response->status, 101);
    auto server_side = vnc_server.accept(2s);
    ASSERT_TRUE(server_side.has_value());
    EXPECT_EQ(server_side->receive_exact(12, 2s), "ping through");
    server_side->send("pong");
    auto frame = read_frame(browser, 2s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload, "pong");

    // What the pipe holds now is whole lines: the console writer never
    // interleaves or cuts them.
    std::string queued = pelmora.read_stdout_lines(3, 2s);
    EXPECT_TRUE(queued.starts_with("连接到 VNC Server 127.0.0.1:" + std::to_string(vnc_port) + " 失败: "));
    EXPECT_TRUE(queued.ends_with("(os error 111)\n")) << queued;
}

}  // namespace
}  // namespace pelmora::test
