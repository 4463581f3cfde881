// Slow and idle HTTP clients: a request head must be complete in time, a
// keep-alive connection idle between requests is closed, a body must keep
// coming and an answer must keep being taken, so that anyone on the network
// cannot hold pelmora's connections with a byte a second, or by reading
// nothing. Run against a build of pelmora whose limits are cut to seconds;
// relays have no such limits.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "novnc_tree.hpp"
#include "probe.hpp"
#include "tls_client.hpp"

namespace pelmora::test {
namespace {

constexpr auto HEAD_LIMIT = std::chrono::seconds(PELMORA_TEST_HEAD_SECONDS);
constexpr auto IDLE_LIMIT = std::chrono::seconds(PELMORA_TEST_IDLE_SECONDS);
constexpr auto BODY_LIMIT = std::chrono::seconds(PELMORA_TEST_BODY_SECONDS);
constexpr auto SEND_LIMIT = std::chrono::seconds(PELMORA_TEST_SEND_SECONDS);
// Time the test allows beyond a limit: waking and writing, on a busy machine.
constexpr auto SLACK = std::chrono::seconds(3);

using Clock = std::chrono::steady_clock;

struct ShortLimits : ::testing::Test {
    TempDir dir;
    FakeVncServer vnc;
    std::uint16_t port = free_port();
    Process pelmora = start(dir, port, vnc);

    static Process start(const TempDir& dir, std::uint16_t port, const FakeVncServer& vnc,
                         std::string_view extra_config = "")
    {
        dir.write("config.toml", config_text(port, vnc.address()) + std::string(extra_config));
        // PELMORA_SHORT_LIMITS_UNDER_TEST: another version's build of it, as
        // PELMORA_UNDER_TEST is for the usual program.
        const char* other = std::getenv("PELMORA_SHORT_LIMITS_UNDER_TEST");
        return start_serving(dir.path, port, {},
                             other && *other ? std::filesystem::path(other) : PELMORA_SHORT_LIMITS_EXECUTABLE);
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

TEST_F(ShortLimits, HeadsAnswered408GiveTheirShareOfTheBudgetBackFirst)
{
    // Enough large heads, all too slow, to spend the whole large-head
    // budget. Each is answered 408 (those beyond the budget 431 at once);
    // its share comes back before that answer is written, not when the
    // connection is gone, which a client that stays (as these do, reading
    // nothing more) may put off for as long as the lingering close lasts.
    raise_own_descriptor_limit(512);
    const std::string unfinished = large_head(411'000, false);
    std::vector<Connection> peers;
    for (std::size_t i = 0; i < MAX_LARGE_HEAD_MEMORY / LARGEST_SHARE + 8; ++i) {
        // Sent once pelmora has read most of it, and so accepted it: each
        // wait below starts after the head's limit did. A head refused 431
        // may be reset once its answer has lingered.
        peers.push_back(with_small_send_buffer(port));
        send_until_reset(peers.back(), unfinished);
    }
    std::size_t timed_out = 0;
    for (Connection& peer : peers) {
        auto reply = read_response(peer, false, HEAD_LIMIT + SLACK);
        ASSERT_TRUE(reply.has_value());
        if (reply->status == 408)
            ++timed_out;
        else
            EXPECT_EQ(reply->status, 431);
    }
    EXPECT_GE(timed_out, MAX_LARGE_HEAD_MEMORY / LARGEST_SHARE - 1);
    auto large = http_exchange(port, large_head(403'000, true));
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(large->status, 200) << "the 408s still hold the budget";
}

TEST_F(ShortLimits, ConnectionsThatSayNothingAreClosedSilently)
{
    struct Case {
        const char* name;
        std::string before_idle;  // the exchange before the client falls silent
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

// With https on, the head limit counts from the accept across the TLS
// handshake: a ClientHello dribbled in is closed at it, with no answer, and
// a head begun over TLS and never finished is answered 408 over TLS.
struct ShortLimitsOverTls : ::testing::Test {
    TempDir dir;
    FakeVncServer vnc;
    std::uint16_t port = free_port();
    Process pelmora = ShortLimits::start(dir, port, vnc, "https = true\n");
};

TEST_F(ShortLimitsOverTls, DribbledClientHelloIsClosedAtTheHeadLimit)
{
    const std::string hello = client_hello();
    ASSERT_GT(hello.size(), 100u);
    Connection slow(port);
    const auto first_byte = Clock::now();
    bool closed = false;
    for (std::size_t i = 0; i < hello.size() && !closed; ++i) {
        slow.send(hello.substr(i, 1));
        // Others are served meanwhile.
        auto page = http_exchange(port, "GET /mandatory.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->status, 200);
        closed = slow.closed_without_data(250ms);
        ASSERT_LT(since(first_byte), HEAD_LIMIT + SLACK) << "the dribbled hello is still being taken";
    }
    ASSERT_TRUE(closed) << "the whole hello went in before the limit";
    EXPECT_GE(since(first_byte), HEAD_LIMIT - 100ms);
}

TEST_F(ShortLimitsOverTls, HeadBegunAndNotFinishedIs408OverTls)
{
    const auto accepted = Clock::now();
    Connection slow = tls_connection(port);
    slow.send("GET /defaults.json HTTP/1.1\r\n");
    auto answer = read_response(slow, false, HEAD_LIMIT + SLACK);
    ASSERT_TRUE(answer.has_value());
    EXPECT_GE(since(accepted), HEAD_LIMIT - 100ms);
    EXPECT_EQ(answer->status_line, "HTTP/1.1 408 Request Timeout");
    EXPECT_TRUE(slow.closed_without_data());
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

TEST_F(ShortLimits, BodiesMustKeepComing)
{
    // A body that stops coming is given up, without a word, once the limit
    // has passed since its last byte.
    struct Case {
        const char* name;
        std::string sent;
    };
    const Case cases[] = {
        {"counted body", "POST /defaults.json HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\nsome of it"},
        {"chunked body",
         "POST /defaults.json HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n400\r\nsome of it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection stalled(port);
        stalled.send(c.sent);
        const auto last_byte = Clock::now();
        EXPECT_TRUE(stalled.closed_without_data(BODY_LIMIT + SLACK)) << "the stalled body still holds its connection";
        EXPECT_GE(since(last_byte), BODY_LIMIT - 100ms);
    }

    // One that keeps coming and is all there within the head's limit is
    // read to its end and answered.
    Connection steady(port);
    steady.send("POST /defaults.json HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\n");
    for (const char c : std::string("123")) {
        std::this_thread::sleep_for(HEAD_LIMIT / 4);
        steady.send(std::string(1, c));
    }
    auto reply = read_response(steady);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "{}\n");

    // One that keeps coming, never pausing as long as the body limit, but
    // not all there within the head's limit, is given up once that has
    // passed: a byte every little while must not hold a connection, or the
    // buffer a trailer (a head of its own) has grown, for ever.
    const Case trickled[] = {
        {"counted body", "POST /defaults.json HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n"},
        {"trailer",
         "POST /defaults.json HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\nX-Trailer: " +
             std::string(20'000, 't')},
    };
    for (const Case& c : trickled) {
        SCOPED_TRACE(c.name);
        Connection trickling(port);
        trickling.send(c.sent);
        const auto head_sent = Clock::now();
        bool closed = false;
        while (!closed && since(head_sent) < HEAD_LIMIT + SLACK) {
            closed = trickling.closed_without_data(BODY_LIMIT / 2);
            if (!closed) ::send(trickling.fd, "x", 1, MSG_NOSIGNAL);
        }
        EXPECT_TRUE(closed) << "a body trickled in still holds its connection";
        EXPECT_GE(since(head_sent), HEAD_LIMIT - 100ms);
    }
}

// A connection whose receive buffer takes at most `window` bytes.
Connection with_receive_window(std::uint16_t port, int window)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    return Connection::adopt(fd);
}

std::string repeated(std::string_view request, std::size_t times)
{
    std::string all;
    for (std::size_t i = 0; i < times; ++i) all += request;
    return all;
}

constexpr std::string_view LARGEST_SCRIPT = "GET /core/rfb.js HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST_F(ShortLimits, AnswersMustBeTaken)
{
    // Sixty clients with room for only forty of them (a limit of 40 free
    // descriptors: what the process holds itself grows with the machine's
    // cores, one event loop each), each asking 50 times for the largest
    // script with a 4 KB receive window and reading nothing: once an answer
    // has not been taken for the limit, its connection is closed, and a
    // client after them is served.
    const std::size_t before = settled_descriptors(pelmora.pid);
    limit_descriptors(pelmora.pid, before + 40);
    std::vector<Connection> never_reading;
    for (int i = 0; i < 60; ++i) {
        never_reading.push_back(with_receive_window(port, 4096));
        never_reading.back().send(repeated(LARGEST_SCRIPT, 50));
    }
    // Those beyond the limit wait to be accepted until the first are closed.
    EXPECT_TRUE(eventually([&] { return open_descriptors(pelmora.pid) == before; }, 3 * (SEND_LIMIT + SLACK)))
        << open_descriptors(pelmora.pid) << " descriptors open, " << before << " before";
    auto page = http_exchange(port, "GET /mandatory.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    limit_descriptors(pelmora.pid, 4096);

    // A client that reads steadily, never pausing as long as the limit, gets
    // every answer, though taking them lasts far longer than the limit.
    Connection steady = with_receive_window(port, 65536);
    constexpr std::size_t ANSWERS = 15;
    steady.send(repeated(LARGEST_SCRIPT, ANSWERS));
    const auto start = Clock::now();
    const std::size_t script_size = novnc_tree_file("core/rfb.js").size();
    std::string received;
    for (std::string piece;
         received.size() < ANSWERS * script_size && !(piece = steady.receive_some(256 * 1024)).empty();) {
        received += piece;
        std::this_thread::sleep_for(std::chrono::milliseconds(SEND_LIMIT) / 4);
    }
    std::printf("[ figures  ] %zu bytes read steadily in %lld ms\n", received.size(),
                static_cast<long long>(since(start).count()));
    steady.pending = received;
    for (std::size_t i = 0; i < ANSWERS; ++i) {
        auto answer = read_response(steady);
        ASSERT_TRUE(answer.has_value()) << "answer " << i << " was cut off";
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body.size(), script_size);
    }
    EXPECT_GT(since(start), 2 * SEND_LIMIT) << "read too quickly to show anything";
}

}  // namespace
}  // namespace pelmora::test
