// Slow and idle HTTP clients: a request head must be complete in time, and a
// keep-alive connection idle between requests is closed, so that anyone on
// the network cannot hold pelmora's connections with a byte a second. Run
// against a build of pelmora whose limits are cut to seconds; relays have no
// such limits.
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"

namespace pelmora::test {
namespace {

constexpr auto HEAD_LIMIT = std::chrono::seconds(PELMORA_TEST_HEAD_SECONDS);
constexpr auto IDLE_LIMIT = std::chrono::seconds(PELMORA_TEST_IDLE_SECONDS);
// Time the test allows beyond a limit: waking and writing, on a busy machine.
constexpr auto SLACK = std::chrono::seconds(3);

using Clock = std::chrono::steady_clock;

struct ShortLimits : ::testing::Test {
    TempDir dir;
    FakeVncServer vnc;
    std::uint16_t port = free_port();
    Process pelmora = start(dir, port, vnc);

    static Process start(const TempDir& dir, std::uint16_t port, const FakeVncServer& vnc)
    {
        dir.write("config.toml", config_text(port, vnc.address()));
        return start_serving(dir.path, port, {}, PELMORA_SHORT_LIMITS_EXECUTABLE);
    }
};

std::chrono::milliseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST_F(ShortLimits, HeadTrickledTooSlowlyIs408WhileOthersAreServed)
{
    Connection slow(port);
    const auto first_byte = Clock::now();
    slow.send("GET /defaults.json HTTP/1.1\r\n");
    std::optional<HttpResponse> answer;
    // One header byte every 250 ms: never a whole head, never a pause long
    // enough to look idle. A fast client meanwhile gets every answer.
    for (const char c : std::string("X-Slow: trickled-far-too-slowly-for-the-limit\r\n")) {
        slow.send(std::string(1, c));
        auto page = http_exchange(port, "GET /mandatory.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->status, 200);
        if (auto reply = read_response(slow, false, 250ms)) {
            answer = std::move(reply);
            break;
        }
        ASSERT_LT(since(first_byte), HEAD_LIMIT + SLACK) << "the slow head is still being taken";
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_GE(since(first_byte), HEAD_LIMIT - 100ms);
    EXPECT_EQ(answer->status_line, "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(answer->header("connection"), "close");
    EXPECT_TRUE(slow.closed_without_data());
}

TEST_F(ShortLimits, ConnectionsThatSayNothingAreClosedSilently)
{
    struct Case {
        const char* name;
        std::string before_idle;   // the exchange before the client falls silent
        std::chrono::seconds limit;
    };
    const Case cases[] = {
        {"new connection, no byte", "", HEAD_LIMIT},
        {"keep-alive after an answer", "GET /defaults.json HTTP/1.1\r\nHost: localhost\r\n\r\n", IDLE_LIMIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(port);
        if (!c.before_idle.empty()) {
            connection.send(c.before_idle);
            auto reply = read_response(connection);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->status, 200);
        }
        const auto silent_from = Clock::now();
        EXPECT_TRUE(connection.closed_without_data(c.limit + SLACK));
        EXPECT_GE(since(silent_from), c.limit - 100ms);
    }
}

TEST_F(ShortLimits, BusyKeepAliveConnectionsAndIdleRelaysStayOpen)
{
    Connection keep_alive(port);
    Relay relay = open_relay(port, vnc);
    // Well past both limits in all, with no single gap as long as either.
    const auto start = Clock::now();
    while (since(start) < HEAD_LIMIT + IDLE_LIMIT + 1s) {
        keep_alive.send("GET /defaults.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
        auto reply = read_response(keep_alive);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "{}\n");
        std::this_thread::sleep_for(HEAD_LIMIT / 2);
    }
    // The relay said nothing all that time and still carries both ways.
    relay.browser.send(client_frame(2, "still here"));
    EXPECT_EQ(relay.server.receive_exact(10), "still here");
    relay.server.send("so am I");
    auto frame = read_frame(relay.browser);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload, "so am I");
}

}  // namespace
}  // namespace pelmora::test
