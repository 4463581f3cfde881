// Peers that never finish, never read or never send: none of them holds up
// another client's page load or relay, pelmora holds no more than a chunk per
// direction for them (its memory stays flat however much they push), and once
// they read again every byte arrives in order. Large request heads share one
// bounded budget, and cost nothing once answered.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "novnc_tree.hpp"
#include "probe.hpp"
#include "tls_client.hpp"
#include "traffic.hpp"

namespace pelmora::test {
namespace {

// Far beyond what the kernel's socket buffers hold: a push that gets this far
// without stalling means pelmora keeps the data itself.
constexpr std::uint64_t PUSH_CAP = 512 * MiB;

// Writes `bytes` without blocking for longer than `patience` at a time;
// returns how many went out before a write would have waited longer.
std::size_t send_until_stalled(int fd, std::string_view bytes, std::chrono::milliseconds patience)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(patience.count())) == 0) break;
    }
    return sent;
}

// The VNC server keeps sending; the browser never reads.
struct UnreadBrowser {
    UnreadBrowser(Relay opened, std::uint64_t seed) : relay(std::move(opened)), pattern{seed} {}

    Relay relay;
    Pattern pattern;
    std::uint64_t pushed = 0;
    bool stalled = false;

    void push()
    {
        while (pushed < PUSH_CAP) {
            std::string chunk = pattern.bytes(pushed, 256 * 1024);
            std::size_t n = send_until_stalled(relay.server.fd, chunk, 1s);
            pushed += n;
            if (n < chunk.size()) {
                stalled = true;
                return;
            }
        }
    }

    // Reads it all now: every byte the server sent, in order, in messages of
    // at most 4096 bytes.
    void drain()
    {
        std::uint64_t received = 0;
        while (received < pushed) {
            auto frame = read_frame(relay.browser);
            ASSERT_TRUE(frame.has_value()) << "stream ended after " << received << " of " << pushed << " bytes";
            ASSERT_EQ(frame->opcode, BINARY);
            ASSERT_LE(frame->payload.size(), 4096u);
            ASSERT_EQ(pattern.first_mismatch(received, frame->payload.data(), frame->payload.size()), std::string::npos)
                << "bytes out of order near offset " << received;
            received += frame->payload.size();
        }
    }
};

// The browser keeps sending 64 KiB messages; the VNC server never reads.
struct UnreadServer {
    UnreadServer(Relay opened, std::uint64_t seed) : relay(std::move(opened)), pattern{seed} {}

    Relay relay;
    Pattern pattern;
    std::uint64_t framed = 0;  // payload bytes put into frames so far
    std::string unsent;        // the rest of the frame that stalled
    bool stalled = false;

    void push()
    {
        while (framed < PUSH_CAP) {
            std::string frame = client_frame(BINARY, pattern.bytes(framed, 64 * 1024));
            framed += 64 * 1024;
            std::size_t n = send_until_stalled(relay.browser.fd, frame, 1s);
            if (n < frame.size()) {
                unsent = frame.substr(n);
                stalled = true;
                return;
            }
        }
    }

    void drain()
    {
        std::jthread rest([this] { relay.browser.send(unsent); });
        std::uint64_t received = 0;
        while (received < framed) {
            std::string piece = relay.server.receive_some(std::min<std::uint64_t>(framed - received, 1 << 20));
            ASSERT_FALSE(piece.empty()) << "stream ended after " << received << " of " << framed << " bytes";
            ASSERT_EQ(pattern.first_mismatch(received, piece.data(), piece.size()), std::string::npos)
                << "bytes out of order near offset " << received;
            received += piece.size();
        }
    }
};

// What another client does meanwhile: loads the page and relays both ways.
void other_client_is_served(std::uint16_t port, FakeVncServer& vnc, const std::string& page)
{
    auto reply = http_exchange(port, "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(reply.has_value()) << "page load held up";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, page);

    Relay relay = open_relay(port, vnc);
    Pattern up{7}, down{8};
    relay.browser.send(client_frame(BINARY, up.bytes(0, 100'000)));
    EXPECT_EQ(relay.server.receive_exact(100'000), up.bytes(0, 100'000)) << "relay held up";
    relay.server.send(down.bytes(0, 100'000));
    std::string got;
    while (got.size() < 100'000) {
        auto frame = read_frame(relay.browser);
        ASSERT_TRUE(frame.has_value()) << "relay held up";
        got += frame->payload;
    }
    EXPECT_EQ(got, down.bytes(0, 100'000));
}

TEST(SlowAndIdlePeers, HoldUpNobodyAndCostNoMoreThanAChunkEach)
{
    const std::size_t HALF_HEADS = env_size("PELMORA_SLOW_HALF_HEADS", 200);
    const std::size_t FLOODS = env_size("PELMORA_SLOW_FLOODS", 8);  // of each kind
    raise_own_descriptor_limit(4 * (HALF_HEADS + 4 * FLOODS) + 256);

    TempDir dir;
    FakeVncServer vnc;
    std::uint16_t port = free_port();
    dir.write("config.toml", config_text(port, vnc.address()));
    Process pelmora = start_serving(dir.path, port);
    const std::string page = vnc_html();
    other_client_is_served(port, vnc, page);
    const std::size_t descriptors_before = settled_descriptors(pelmora.pid);
    const std::size_t rss_before = resident_kib(pelmora.pid);

    std::vector<Connection> half_heads;
    for (std::size_t i = 0; i < HALF_HEADS; ++i) {
        half_heads.emplace_back(port);
        half_heads.back().send("GET /defaults.json HTTP/1.1\r\nHost: loc");
    }

    std::vector<std::unique_ptr<UnreadBrowser>> unread_browsers;
    std::vector<std::unique_ptr<UnreadServer>> unread_servers;
    for (std::size_t i = 0; i < FLOODS; ++i) {
        unread_browsers.push_back(std::make_unique<UnreadBrowser>(open_relay(port, vnc), 100 + i));
        unread_servers.push_back(std::make_unique<UnreadServer>(open_relay(port, vnc), 200 + i));
    }
    {
        std::vector<std::jthread> pushers;
        for (auto& flood : unread_browsers) pushers.emplace_back([&flood] { flood->push(); });
        for (auto& flood : unread_servers) pushers.emplace_back([&flood] { flood->push(); });
    }
    std::uint64_t pushed = 0;
    for (auto& flood : unread_browsers) {
        EXPECT_TRUE(flood->stalled) << "the VNC server was never held back";
        pushed += flood->pushed;
    }
    for (auto& flood : unread_servers) {
        EXPECT_TRUE(flood->stalled) << "the browser was never held back";
        pushed += flood->framed;
    }

    const std::size_t rss_stalled = resident_kib(pelmora.pid);
    other_client_is_served(port, vnc, page);
    other_client_is_served(port, vnc, page);
    const std::size_t rss_growth_kib = rss_stalled > rss_before ? rss_stalled - rss_before : 0;
    std::printf(
        "[ figures  ] %zu half heads, %zu + %zu stalled relays, %.1f MiB pushed until stalled; "
        "RSS %zu KiB before, %zu KiB stalled\n",
        HALF_HEADS, FLOODS, FLOODS, static_cast<double>(pushed) / MiB, rss_before, rss_stalled);
    // What each may cost: an idle request its 8 KiB read buffer and task, a
    // stalled relay one chunk per direction (the browser's 64 KiB message,
    // the server's 4 KiB read) and its WebSocket state. The bound leaves room
    // for the allocator (and AddressSanitizer's redzones) and still sits far
    // below what the peers pushed.
    const std::size_t bound_kib = (built_with_asan() ? 3 : 1) * (16 * 1024 + 12 * HALF_HEADS + 2 * FLOODS * 160);
    if (!built_with_tsan()) {
        EXPECT_LT(rss_growth_kib, bound_kib);
        EXPECT_LT(rss_growth_kib * 1024, pushed / 4);
    }

    // They all come back: the half heads finish their requests, the stalled
    // relays deliver everything they were holding back, in order.
    for (auto& connection : half_heads) connection.send("alhost\r\n\r\n");
    for (auto& connection : half_heads) {
        auto reply = read_response(connection);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "{}\n");
    }
    for (auto& flood : unread_browsers) flood->drain();
    for (auto& flood : unread_servers) flood->drain();

    half_heads.clear();
    unread_browsers.clear();
    unread_servers.clear();
    EXPECT_TRUE(eventually([&] { return open_descriptors(pelmora.pid) == descriptors_before; }, 10s))
        << open_descriptors(pelmora.pid) << " descriptors open, " << descriptors_before << " before";
    EXPECT_FALSE(pelmora.wait(0ms).has_value()) << "pelmora ended";
}

// A message's payload goes on to the VNC server as its frames arrive: a peer
// that starts huge messages and never ends them costs pelmora its fixed
// buffers, not the messages.
TEST(SlowAndIdlePeers, UnfinishedHugeMessagesCostOnlyFixedBuffers)
{
    constexpr std::size_t PEERS = 3;
    constexpr std::size_t FRAME = 1 * MiB;
    constexpr std::size_t FRAMES = 60;  // 60 MiB each, under the 64 MiB message limit

    TempDir dir;
    FakeVncServer vnc;
    std::uint16_t port = free_port();
    dir.write("config.toml", config_text(port, vnc.address()));
    Process pelmora = start_serving(dir.path, port);
    std::vector<Relay> relays;
    for (std::size_t i = 0; i < PEERS; ++i) relays.push_back(open_relay(port, vnc));
    const std::size_t rss_before = resident_kib(pelmora.pid);

    Pattern pattern{42};
    for (std::size_t f = 0; f < FRAMES; ++f) {
        // The first frame opens the message, the rest continue it; none ends it.
        const std::string frame = client_frame(f == 0 ? BINARY : CONTINUATION, pattern.bytes(f * FRAME, FRAME), false);
        for (Relay& relay : relays) {
            relay.browser.send(frame);
            ASSERT_EQ(relay.server.receive_exact(FRAME, 10s), pattern.bytes(f * FRAME, FRAME)) << "frame " << f;
        }
    }
    const std::size_t rss_after = resident_kib(pelmora.pid);
    const std::size_t growth_kib = rss_after > rss_before ? rss_after - rss_before : 0;
    std::printf("[ figures  ] %zu unfinished messages of %zu MiB: RSS %zu KiB before, %zu KiB after\n", PEERS,
                FRAMES * FRAME / MiB, rss_before, rss_after);
    // Held whole, they would take 180 MiB; a 64 KiB piece buffer per relay,
    // with room for the allocator and AddressSanitizer, is far below that.
    if (!built_with_tsan()) {
        EXPECT_LT(growth_kib, (built_with_asan() ? 4 : 1) * 8 * 1024);
    }
    EXPECT_FALSE(pelmora.wait(0ms).has_value()) << "pelmora ended";
}

// 1,000 clients each start a 411 KB head and never end it. Together they
// may hold 64 MiB of read buffers, no more: the rest are refused with 431
// at once, small requests are served all the while, a new large head is
// refused while the budget is spent and served once it is back, and the
// memory goes back to the system after them.
TEST(SlowAndIdlePeers, UnfinishedLargeHeadsShareOneBoundedBudget)
{
    const std::size_t PEERS = env_size("PELMORA_LARGE_HEADS", 1000);
    raise_own_descriptor_limit(PEERS + 256);
    // The held heads must still be held when the budget is checked, however
    // long a slow machine takes to send all 1,000 (each waits for pelmora to
    // read it, see below): a pelmora whose head limit lies beyond any run.
    // The limit itself is the short-limits tests' concern.
    TempDir dir;
    FakeVncServer vnc;
    const std::uint16_t port = free_port();
    dir.write("config.toml", config_text(port, vnc.address()));
    Process pelmora = start_serving(dir.path, port, {}, PELMORA_LONG_HEAD_LIMIT_EXECUTABLE);
    const std::string small_request = "GET /defaults.json HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(http_exchange(port, small_request)->status, 200);
    const std::size_t rss_before = resident_kib(pelmora.pid);

    const std::string unfinished = large_head(411'000, false);
    std::vector<Connection> peers;
    for (std::size_t i = 0; i < PEERS; ++i) {
        // Each sent once pelmora has read most of it: a small request then
        // meets the heads pelmora holds, not the tens of MB the system took
        // in for it (70 MB under ThreadSanitizer and load, a small answer
        // 1.5 s late). A refused head may be reset once its 431 has lingered.
        peers.push_back(with_small_send_buffer(port));
        send_until_reset(peers.back(), unfinished);
        if (i % 100 == 0) {
            auto reply = http_exchange(port, small_request);
            ASSERT_TRUE(reply.has_value()) << "a small request went unanswered after " << i << " large heads";
            EXPECT_EQ(reply->status, 200);
        }
    }
    std::size_t refused = 0;
    std::vector<Connection*> held;
    for (Connection& peer : peers) {
        if (auto reply = read_response(peer, false, 20ms)) {
            EXPECT_EQ(reply->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
            ++refused;
        } else {
            held.push_back(&peer);
        }
    }
    // Settled: the refused ones closed, the held ones waiting for the rest.
    std::this_thread::sleep_for(2s);
    const std::size_t rss_holding = resident_kib(pelmora.pid);

    // The budget is spent: a large head that would fit its own limits waits
    // its turn with 431, while a small request is still served.
    const std::string complete = large_head(403'000, true);
    auto large_now = http_exchange(port, complete);
    ASSERT_TRUE(large_now.has_value());
    EXPECT_EQ(large_now->status, 431);
    EXPECT_EQ(http_exchange(port, small_request)->status, 200);

    for (Connection* peer : held) ::shutdown(peer->fd, SHUT_RDWR);
    peers.clear();
    EXPECT_TRUE(eventually([&] { return http_exchange(port, complete)->status == 200; }, 10s))
        << "the budget did not come back";
    std::this_thread::sleep_for(2s);
    const std::size_t rss_after = resident_kib(pelmora.pid);
    std::printf(
        "[ figures  ] %zu unfinished 411 KB heads: %zu held, %zu refused; RSS %zu KiB before, %zu KiB holding, "
        "%zu KiB after (peak %zu KiB)\n",
        PEERS, held.size(), refused, rss_before, rss_holding, rss_after, peak_resident_kib(pelmora.pid));

    EXPECT_LE(held.size(), MAX_LARGE_HEAD_MEMORY / LARGEST_SHARE + 1);
    EXPECT_GE(refused, PEERS - MAX_LARGE_HEAD_MEMORY / LARGEST_SHARE - 1);
    // Held whole, they would take 400 MiB. The budget, each connection's
    // 8 KiB and its task fit in 80 MiB; afterwards no more than 20 MiB of it
    // stays. AddressSanitizer keeps freed memory in quarantine and
    // ThreadSanitizer's shadow grows with what is touched: the figures are
    // only printed there.
    if (!built_with_asan() && !built_with_tsan()) {
        EXPECT_LT(rss_holding - rss_before, 80 * 1024u);
        EXPECT_LT(rss_after, rss_before + 20 * 1024);
    }
    EXPECT_FALSE(pelmora.wait(0ms).has_value()) << "pelmora ended";
}

// A TLS record's first ClientHello bytes, announcing a 131,000-byte hello
// (as large as OpenSSL would take), and `bytes` of it in all.
std::string huge_client_hello(std::size_t bytes)
{
    constexpr std::size_t body = 131'000;
    std::string out{0x16,
                    3,
                    1,
                    0x40,
                    0x00,
                    1,
                    static_cast<char>(body >> 16),
                    static_cast<char>(body >> 8 & 0xff),
                    static_cast<char>(body & 0xff)};
    out.resize(bytes, 'h');
    return out;
}

// With https on, crowds that have not sent a first request: those that send
// only a TLS record's first byte cost what an idle plain connection does; a
// ClientHello larger than any browser's is refused from its first bytes,
// never taken whole; handshakes that then wait hold a share of a budget of
// their own each, and past it are closed before their handshake. Once they
// have gone, every share is back: as many handshakes as the budget holds go
// through again, and a large head is served.
TEST(SlowAndIdlePeers, TlsCrowdsBeforeTheFirstRequestAreBounded)
{
    const std::size_t MOST_SHAKEN = MAX_TLS_BEFORE_REQUEST_MEMORY / TLS_CONNECTION_SHARE;
    raise_own_descriptor_limit(MOST_SHAKEN + 2400);
    RelayingPelmora serving({}, "https = true\n");
    const std::uint16_t port = serving.port;
    Process& pelmora = serving.process;
    ASSERT_TRUE(shake_hands_and_wait(port).has_value());

    enum Kind { first_byte, huge_hello, handshake };
    struct Case {
        const char* what;
        Kind kind;
        std::size_t peers;
        std::size_t most_held;     // still open once all have sent
        std::size_t kib_each;      // RSS growth per peer, at most (the budget apart)
        std::size_t budget_bytes;  // what the budget may add in all
    };
    const Case cases[] = {
        {"only the byte 0x16", first_byte, 2000, 2000, 24, 0},
        {"a 131 KB ClientHello, 20 KB of it sent", huge_hello, 1000, 0, 24, 0},
        {"a handshake, then nothing", handshake, MOST_SHAKEN + 100, MOST_SHAKEN, 24, MAX_TLS_BEFORE_REQUEST_MEMORY},
    };
    const std::string hello_start = huge_client_hello(20'000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t rss_before = resident_kib(pelmora.pid);
        std::vector<Connection> sockets;
        std::vector<ShakenHands> shaken;
        std::size_t refused = 0;
        for (std::size_t i = 0; i < c.peers; ++i) {
            if (c.kind == handshake) {
                if (auto hands = shake_hands_and_wait(port))
                    shaken.push_back(std::move(*hands));
                else
                    ++refused;
                continue;
            }
            sockets.emplace_back(port);
            const std::string_view bytes = c.kind == first_byte ? std::string_view("\x16", 1) : hello_start;
            send_until_stalled(sockets.back().fd, bytes, 1s);
        }
        // Settled: the refused ones closed, the held ones read as far as they go.
        std::this_thread::sleep_for(2s);
        const std::size_t rss_holding = resident_kib(pelmora.pid);
        std::size_t held = shaken.size();
        for (Connection& socket : sockets) held += !socket.closed_without_data(1ms);
        std::printf(
            "[ figures  ] %zu TLS peers, %s: %zu held, %zu refused at the handshake; RSS %zu KiB before, "
            "%zu KiB holding\n",
            c.peers, c.what, held, refused, rss_before, rss_holding);
        EXPECT_EQ(held, c.most_held);
        if (!built_with_asan() && !built_with_tsan()) {
            const std::size_t growth = rss_holding > rss_before ? rss_holding - rss_before : 0;
            EXPECT_LT(growth, c.peers * c.kib_each + c.budget_bytes / 1024);
        }
        sockets.clear();
        shaken.clear();
        std::this_thread::sleep_for(500ms);
    }

    // Every share back: a budget's worth of handshakes again, then a large head.
    std::vector<ShakenHands> again;
    for (std::size_t i = 0; i < MOST_SHAKEN; ++i) {
        auto hands = shake_hands_and_wait(port);
        ASSERT_TRUE(hands.has_value()) << "a share did not come back: refused after " << i;
        again.push_back(std::move(*hands));
    }
    again.clear();
    Connection large = tls_connection(port);
    large.send(large_head(403'000, true));
    auto answer = read_response(large);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_FALSE(pelmora.wait(0ms).has_value()) << "pelmora ended";
}

// Once its answer has been written, a request with a large head (or a large
// trailer) costs its connection no more than a small one would: the read
// buffer is back to 8 KiB, the fields are gone, and the trailer was never
// kept, whether the client reads the answer or not.
TEST(SlowAndIdlePeers, LargeRequestsCostNothingOnceAnswered)
{
    const std::size_t PEERS = env_size("PELMORA_LARGE_REQUESTS", 100);
    raise_own_descriptor_limit(PEERS + 256);
    std::string trailer_request =
        "POST /defaults.json HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
    for (int i = 0; trailer_request.size() < 385'000; ++i)
        trailer_request.append("T").append(std::to_string(i)).append(": v\r\n");
    trailer_request += "\r\n";
    struct Case {
        const char* name;
        std::string request;
        bool read_answer;
    };
    const Case cases[] = {
        {"403 KB head, answer never read", large_head(403'000, true), false},
        {"403 KB head, then idle on keep-alive", large_head(403'000, true), true},
        {"385 KB trailer of small fields, answer never read", trailer_request, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayingPelmora serving;
        const std::uint16_t port = serving.port;
        Process& pelmora = serving.process;
        ASSERT_EQ(http_exchange(port, "GET /defaults.json HTTP/1.1\r\nHost: localhost\r\n\r\n")->status, 200);
        // What the allocator has handed out and not had back: freed memory
        // that it keeps for later is not held by anyone.
        const std::optional<std::size_t> before = heap_in_use(pelmora.pid, pelmora.err_file);
        if (!before) GTEST_SKIP() << "no gdb to ask the allocator";
        std::vector<Connection> peers;
        for (std::size_t i = 0; i < PEERS; ++i) {
            peers.emplace_back(port);
            peers.back().send(c.request);
            if (c.read_answer) {
                ASSERT_TRUE(read_response(peers.back()).has_value());
            }
        }
        settled_descriptors(pelmora.pid, 2s);  // past the lingering closes
        const std::optional<std::size_t> after = heap_in_use(pelmora.pid, pelmora.err_file);
        ASSERT_TRUE(after.has_value());
        const std::size_t growth = *after > *before ? *after - *before : 0;
        std::printf("[ figures  ] %s: %zu connections, heap in use %zu KiB before, %zu KiB after (%.1f KiB each)\n",
                    c.name, PEERS, *before / 1024, *after / 1024, static_cast<double>(growth) / 1024 / PEERS);
        // An idle connection's task and 8 KiB buffer, with room for the
        // allocator's rounding; held, each would take 400 KiB or more.
        EXPECT_LT(growth, PEERS * 32 * 1024);
        EXPECT_EQ(http_exchange(port, "GET /mandatory.json HTTP/1.1\r\nHost: localhost\r\n\r\n")->status, 200);
    }
}

}  // namespace
}  // namespace pelmora::test
