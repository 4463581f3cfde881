// The soak: many relays at once moving data both ways while VNC servers drop
// their connections and browsers go away in the middle of frames and
// messages. Every byte arrives in order, whatever both ends were up for
// arrives whole, every relay that loses one end loses the other, and
// afterwards pelmora holds what it held before.
//
// Length and size from the environment (RELIABILITY.md):
//   PELMORA_SOAK_RELAYS   relays open at once (50)
//   PELMORA_SOAK_SECONDS  length of the faulty phases, all rounds together (10)
//   PELMORA_SOAK_ROUNDS   rounds against the same pelmora (2); memory that
//                         grows from round to round is a leak
//   PELMORA_SOAK_RATE     bytes per second and direction of one relay (131072)
//   PELMORA_SOAK_FAULTS   ends forced per second, over all relays (relays / 5)
//   PELMORA_SOAK_SEED     seed of the run's choices (random; printed)
//   PELMORA_SOAK_LINGER   seconds to keep pelmora up after the last round (0),
//                         to look at it with other tools
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "harness.hpp"
#include "novnc_tree.hpp"
#include "probe.hpp"
#include "traffic.hpp"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto TEARDOWN_LIMIT = 15s;

enum class Ending {
    none,
    server_finishes,      // the VNC server shuts its sending side once the browser's bytes are in
    server_resets,        // the VNC server drops the connection with a reset, whatever is in flight
    browser_closes,       // the browser sends Close once the server's bytes are in
    browser_mid_frame,    // the browser goes away halfway through a frame's payload
    browser_mid_message,  // the browser goes away after the first fragment of a message
    browser_vanishes,     // the browser's socket closes wherever it stands, with FIN or reset
};

constexpr std::array FORCED_ENDINGS = {Ending::server_finishes,     Ending::server_resets,
                                       Ending::browser_closes,      Ending::browser_mid_frame,
                                       Ending::browser_mid_message, Ending::browser_vanishes};

const char* name_of(Ending e)
{
    switch (e) {
    case Ending::none: return "none";
    case Ending::server_finishes: return "server_finishes";
    case Ending::server_resets: return "server_resets";
    case Ending::browser_closes: return "browser_closes";
    case Ending::browser_mid_frame: return "browser_mid_frame";
    case Ending::browser_mid_message: return "browser_mid_message";
    case Ending::browser_vanishes: return "browser_vanishes";
    }
    return "?";
}

// Both directions must be complete when the end is an orderly one that
// waited for the other side's bytes first.
bool orderly(Ending e)
{
    return e == Ending::server_finishes || e == Ending::browser_closes;
}

void set_nonblocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void close_with_reset(int fd)
{
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

// A masked client frame with a mask key of its own.
std::string masked_frame(int opcode, std::string_view payload, bool fin, std::mt19937_64& random)
{
    return client_frame(opcode, payload, fin, true, static_cast<std::uint32_t>(random()));
}

struct Settings {
    std::size_t relays = env_size("PELMORA_SOAK_RELAYS", 50);
    std::size_t seconds = env_size("PELMORA_SOAK_SECONDS", 10);
    std::size_t rate = env_size("PELMORA_SOAK_RATE", 128 * 1024);
    std::size_t faults_per_second = env_size("PELMORA_SOAK_FAULTS", std::max<std::size_t>(1, relays / 5));
    std::uint64_t seed = env_size("PELMORA_SOAK_SEED", std::random_device{}());
};

struct Totals {
    std::uint64_t up_bytes = 0, down_bytes = 0, messages = 0, fragmented = 0, pings = 0, dropped_messages = 0;
    std::size_t opened = 0;
    std::map<std::string, std::size_t> endings;
    std::vector<std::string> failures;
};

// One relay as both of its ends see it.
struct SoakRelay {
    int id = 0;
    int browser = -1, server = -1;  // our two sockets, non-blocking; -1 once closed
    Pattern up, down;               // browser-to-server and server-to-browser streams

    // browser -> server
    std::uint64_t up_framed = 0;     // stream bytes put into frames
    std::uint64_t up_committed = 0;  // end of the last message written whole to the socket
    std::uint64_t up_received = 0;   // what the server has read
    std::string out;                 // frames not yet written
    std::size_t out_offset = 0;
    std::uint64_t commit_when_written = 0;
    std::deque<std::string> pings;  // sent, not yet answered

    // server -> browser
    std::uint64_t down_sent = 0, down_received = 0;
    std::string in;  // bytes from pelmora not yet parsed into frames

    double up_credit = 0, down_credit = 0;
    bool up_paused = false, down_paused = false;
    Ending ending = Ending::none;
    bool acted = false;  // the ending's own step has been taken
    Clock::time_point ending_since{};
    bool browser_eof = false, server_eof = false;
    std::string close_sent, close_echo;
    bool close_echoed = false;

    bool done() const { return browser < 0 && server < 0; }

    SoakRelay() = default;
    SoakRelay(const SoakRelay&) = delete;
    SoakRelay& operator=(const SoakRelay&) = delete;
    ~SoakRelay()
    {
        if (browser >= 0) ::close(browser);
        if (server >= 0) ::close(server);
    }
};

class Soak {
public:
    Soak(Settings settings, std::uint16_t port, FakeVncServer& vnc)
        : settings_(settings), port_(port), vnc_(vnc), random_(settings.seed)
    {
    }

    Totals totals;

    void run()
    {
        for (std::size_t i = 0; i < settings_.relays && open_one(); ++i) {}
        auto start = Clock::now();
        auto last = start;
        double fault_debt = 0;
        bool final_phase = false;
        std::size_t rss_peak = 0;
        auto next_sample = start;
        while (true) {
            auto now = Clock::now();
            double dt = std::chrono::duration<double>(now - last).count();
            last = now;
            if (!final_phase && now - start >= std::chrono::seconds(settings_.seconds)) {
                final_phase = true;
                // Everything still up ends in order now, so every byte must be there.
                bool alternate = false;
                for (auto& relay : relays_) {
                    if (relay->ending == Ending::none)
                        begin(*relay, (alternate = !alternate) ? Ending::browser_closes : Ending::server_finishes);
                }
            }
            if (!final_phase) {
                fault_debt += dt * static_cast<double>(settings_.faults_per_second);
                while (fault_debt >= 1) {
                    fault_debt -= 1;
                    force_an_end();
                }
            }
            if (now >= next_sample && pelmora_pid > 0) {
                rss_peak = std::max(rss_peak, resident_kib(pelmora_pid));
                next_sample = now + 500ms;
            }
            step(dt);
            std::erase_if(relays_, [&](const std::unique_ptr<SoakRelay>& relay) {
                if (!relay->done()) return false;
                finish(*relay);
                return true;
            });
            if (!final_phase) {
                while (relays_.size() < settings_.relays && open_one()) {}
            }
            if (final_phase && relays_.empty()) {
                break;
            }
            if (totals.failures.size() > 20) break;  // enough to tell what is wrong
        }
        rss_peak_kib = rss_peak;
    }

    int pelmora_pid = -1;
    std::size_t rss_peak_kib = 0;

private:
    Settings settings_;
    std::uint16_t port_;
    FakeVncServer& vnc_;
    std::mt19937_64 random_;
    std::vector<std::unique_ptr<SoakRelay>> relays_;
    int next_id_ = 0;

    std::size_t uniform(std::size_t low, std::size_t high)
    {
        return std::uniform_int_distribution<std::size_t>(low, high)(random_);
    }

    void fail(const SoakRelay& relay, const std::string& what)
    {
        std::ostringstream text;
        text << "relay " << relay.id << " (ending " << name_of(relay.ending) << "): " << what << " [up framed "
             << relay.up_framed << ", committed " << relay.up_committed << ", received " << relay.up_received
             << "; down sent " << relay.down_sent << ", received " << relay.down_received << "]";
        totals.failures.push_back(text.str());
    }

    // False when no relay could be opened: the run stops refilling.
    bool open_one()
    {
        auto relay = std::make_unique<SoakRelay>();
        relay->id = next_id_++;
        relay->up.seed = random_();
        relay->down.seed = random_();
        // One at a time, so the next connection the VNC server sees is this relay's.
        Connection browser(port_);
        browser.send(handshake_request());
        auto response = read_response(browser, false, 10s);
        if (!response || response->status != 101) {
            totals.failures.push_back("relay " + std::to_string(relay->id) + ": no 101 for the handshake");
            return false;
        }
        auto server = vnc_.accept(10s);
        if (!server) {
            totals.failures.push_back("relay " + std::to_string(relay->id) + ": never reached the VNC server");
            return false;
        }
        relay->in = std::move(browser.pending);
        relay->browser = std::exchange(browser.fd, -1);
        relay->server = std::exchange(server->fd, -1);
        set_nonblocking(relay->browser);
        set_nonblocking(relay->server);
        ++totals.opened;
        relays_.push_back(std::move(relay));
        return true;
    }

    void begin(SoakRelay& relay, Ending ending)
    {
        relay.ending = ending;
        relay.ending_since = Clock::now();
        if (ending == Ending::server_finishes) relay.up_paused = true;
        if (ending == Ending::browser_closes) relay.down_paused = true;
    }

    void force_an_end()
    {
        std::vector<SoakRelay*> running;
        for (auto& relay : relays_) {
            if (relay->ending == Ending::none) running.push_back(relay.get());
        }
        if (running.empty()) return;
        begin(*running[uniform(0, running.size() - 1)], FORCED_ENDINGS[uniform(0, FORCED_ENDINGS.size() - 1)]);
    }

    void close_browser(SoakRelay& relay, bool reset)
    {
        if (relay.browser < 0) return;
        if (reset)
            close_with_reset(relay.browser);
        else
            ::close(relay.browser);
        relay.browser = -1;
    }

    void close_server(SoakRelay& relay, bool reset)
    {
        if (relay.server < 0) return;
        if (reset)
            close_with_reset(relay.server);
        else
            ::close(relay.server);
        relay.server = -1;
    }

    // The next message, or a control frame or a message pelmora drops.
    void queue_browser_traffic(SoakRelay& relay)
    {
        std::size_t size = uniform(1, 32 * 1024);
        if (relay.up_credit < static_cast<double>(size)) return;
        relay.up_credit -= static_cast<double>(size);
        std::size_t kind = uniform(0, 99);
        if (kind < 3) {
            std::string payload = "ping " + std::to_string(totals.pings++);
            relay.out = masked_frame(PING, payload, true, random_);
            relay.pings.push_back(payload);
        } else if (kind < 6) {
            // Text and empty Binary messages never reach the VNC server.
            relay.out = masked_frame(kind < 5 ? TEXT : BINARY, kind < 5 ? "dropped text" : "", true, random_);
            ++totals.dropped_messages;
        } else {
            std::string payload = relay.up.bytes(relay.up_framed, size);
            std::size_t pieces = kind < 20 ? uniform(2, 4) : 1;
            std::size_t at = 0;
            for (std::size_t p = 0; p < pieces; ++p) {
                std::size_t end = p + 1 == pieces ? size : std::min(size, at + uniform(0, size / pieces + 1));
                relay.out += masked_frame(p == 0 ? BINARY : CONTINUATION,
                                          std::string_view(payload).substr(at, end - at), p + 1 == pieces, random_);
                if (p + 1 < pieces && uniform(0, 3) == 0) {
                    // A control frame may come between the fragments of a message.
                    std::string ping = "ping " + std::to_string(totals.pings++);
                    relay.out += masked_frame(PING, ping, true, random_);
                    relay.pings.push_back(ping);
                }
                at = end;
            }
            relay.up_framed += size;
            ++totals.messages;
            if (pieces > 1) ++totals.fragmented;
        }
        relay.out_offset = 0;
        relay.commit_when_written = relay.up_framed;
    }

    void write_browser(SoakRelay& relay)
    {
        while (relay.out_offset < relay.out.size()) {
            ssize_t n = ::send(relay.browser, relay.out.data() + relay.out_offset, relay.out.size() - relay.out_offset,
                               MSG_NOSIGNAL);
            if (n <= 0) return;  // full for now, or the read side will tell
            relay.out_offset += static_cast<std::size_t>(n);
        }
        relay.out.clear();
        relay.out_offset = 0;
        relay.up_committed = relay.commit_when_written;
    }

    void write_server(SoakRelay& relay)
    {
        static char buffer[64 * 1024];
        while (relay.down_credit >= 1) {
            std::size_t n = std::min<std::size_t>(
                {static_cast<std::size_t>(relay.down_credit), sizeof buffer, uniform(1, 16 * 1024)});
            relay.down.fill(relay.down_sent, buffer, n);
            ssize_t sent = ::send(relay.server, buffer, n, MSG_NOSIGNAL);
            if (sent <= 0) return;
            relay.down_sent += static_cast<std::uint64_t>(sent);
            relay.down_credit -= static_cast<double>(sent);
        }
    }

    void read_server(SoakRelay& relay)
    {
        static char buffer[256 * 1024];
        for (;;) {
            ssize_t n = ::recv(relay.server, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                relay.server_eof = true;
                return;
            }
            auto got = static_cast<std::size_t>(n);
            // Messages go on frame by frame, even a frame piece by piece, so
            // bytes of a message never finished may arrive; never more than
            // the browser sent.
            if (relay.up_received + got > relay.up_framed) {
                fail(relay, "the VNC server got bytes the browser never sent");
            } else if (auto bad = relay.up.first_mismatch(relay.up_received, buffer, got); bad != std::string::npos) {
                fail(relay, "browser-to-server byte out of order at offset " + std::to_string(relay.up_received + bad));
            }
            relay.up_received += got;
            totals.up_bytes += got;
        }
    }

    void read_browser(SoakRelay& relay)
    {
        static char buffer[256 * 1024];
        for (;;) {
            ssize_t n = ::recv(relay.browser, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) {
                relay.browser_eof = true;
                break;
            }
            relay.in.append(buffer, static_cast<std::size_t>(n));
        }
        parse_frames(relay);
    }

    void parse_frames(SoakRelay& relay)
    {
        std::size_t at = 0;
        while (auto decoded = decode_frame(std::string_view(relay.in).substr(at))) {
            const Frame& frame = decoded->frame;
            if (frame.masked) {
                fail(relay, "pelmora sent a masked frame");
                relay.in.clear();
                return;
            }
            std::string_view payload = frame.payload;
            const std::size_t length = payload.size();
            const int opcode = frame.opcode;
            const bool fin = frame.fin;
            if (opcode == BINARY) {
                if (!fin || length == 0 || length > 4096)
                    fail(relay, "a message that is not one chunk of 1 to 4096 bytes");
                if (auto bad = relay.down.first_mismatch(relay.down_received, payload.data(), payload.size());
                    bad != std::string::npos) {
                    fail(relay,
                         "server-to-browser byte out of order at offset " + std::to_string(relay.down_received + bad));
                }
                relay.down_received += length;
                totals.down_bytes += length;
            } else if (opcode == PONG) {
                if (relay.pings.empty() || relay.pings.front() != payload)
                    fail(relay, "a Pong that answers no Ping");
                else
                    relay.pings.pop_front();
            } else if (opcode == CLOSE && !relay.close_sent.empty()) {
                relay.close_echoed = true;
                relay.close_echo = payload;
            } else {
                fail(relay, "unexpected frame with opcode " + std::to_string(opcode));
            }
            at += decoded->size;
        }
        relay.in.erase(0, at);
    }

    // The ending's own step, once what it waits for has happened.
    void act(SoakRelay& relay)
    {
        bool written = relay.out.empty();
        switch (relay.ending) {
        case Ending::none: return;
        case Ending::server_finishes:
            if (written && relay.pings.empty() && relay.up_received == relay.up_committed) {
                ::shutdown(relay.server, SHUT_WR);
                relay.acted = true;
            }
            return;
        case Ending::browser_closes:
            if (written && relay.pings.empty() && relay.down_received == relay.down_sent) {
                relay.close_sent = close_payload(1000, "soak " + std::to_string(relay.id));
                relay.out = masked_frame(CLOSE, relay.close_sent, true, random_);
                relay.out_offset = 0;
                relay.commit_when_written = relay.up_framed;
                relay.acted = true;
            }
            return;
        case Ending::server_resets:
            close_server(relay, true);
            relay.acted = true;
            return;
        case Ending::browser_mid_frame:
        case Ending::browser_mid_message:
            if (written) {
                std::size_t size = uniform(200, 20'000);
                std::string payload = relay.up.bytes(relay.up_framed, size);
                std::string tail = relay.ending == Ending::browser_mid_message
                                       ? masked_frame(BINARY, payload, false, random_)
                                       : masked_frame(BINARY, payload, true, random_).substr(0, 14 + size / 2);
                (void)::send(relay.browser, tail.data(), tail.size(), MSG_NOSIGNAL);
                relay.up_framed += size;  // at most this much of it may arrive
                close_browser(relay, uniform(0, 1) == 0);
                relay.acted = true;
            }
            return;
        case Ending::browser_vanishes:
            close_browser(relay, uniform(0, 1) == 0);
            relay.acted = true;
            return;
        }
    }

    void step(double dt)
    {
        std::vector<pollfd> polls;
        std::vector<std::pair<SoakRelay*, bool>> owners;  // relay, is-browser
        const double cap = std::max(static_cast<double>(settings_.rate) * 0.2, 64.0 * 1024);
        for (auto& relay : relays_) {
            SoakRelay& r = *relay;
            if (!r.up_paused && r.ending != Ending::browser_closes) {
                r.up_credit = std::min(cap, r.up_credit + dt * static_cast<double>(settings_.rate));
            }
            if (!r.down_paused && !(r.ending == Ending::server_finishes && r.acted)) {
                r.down_credit = std::min(cap, r.down_credit + dt * static_cast<double>(settings_.rate));
            }
            if (r.ending != Ending::none && !r.acted) act(r);
            if (r.browser >= 0 && r.out.empty() && !r.up_paused && !(r.ending != Ending::none && r.acted) &&
                r.ending != Ending::browser_mid_frame && r.ending != Ending::browser_mid_message) {
                queue_browser_traffic(r);
            }
            if (r.browser >= 0) {
                polls.push_back({r.browser, static_cast<short>(POLLIN | (r.out.empty() ? 0 : POLLOUT)), 0});
                owners.emplace_back(&r, true);
            }
            if (r.server >= 0) {
                bool sending =
                    r.down_credit >= 1 && !r.down_paused && !(r.ending == Ending::server_finishes && r.acted);
                polls.push_back({r.server, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0});
                owners.emplace_back(&r, false);
            }
        }
        ::poll(polls.data(), polls.size(), 5);
        for (std::size_t i = 0; i < polls.size(); ++i) {
            auto [relay, is_browser] = owners[i];
            short events = polls[i].revents;
            if (is_browser && relay->browser >= 0) {
                if (events & (POLLIN | POLLHUP | POLLERR)) read_browser(*relay);
                if ((events & POLLOUT) && !relay->browser_eof) write_browser(*relay);
            }
            if (!is_browser && relay->server >= 0) {
                if (events & (POLLIN | POLLHUP | POLLERR)) read_server(*relay);
                if ((events & POLLOUT) && !relay->server_eof) write_server(*relay);
            }
        }
        for (auto& relay : relays_) settle(*relay);
    }

    // Closes what pelmora has closed, and watches the clock on endings.
    void settle(SoakRelay& r)
    {
        if (!r.acted && (r.browser_eof || r.server_eof)) {
            fail(r, r.browser_eof ? "the browser's connection ended by itself"
                                  : "the server's connection ended by itself");
            r.ending = Ending::browser_vanishes;  // counted as a failure; tear it down
            r.acted = true;
            r.ending_since = Clock::now();
        }
        if (r.browser_eof && r.browser >= 0) close_browser(r, false);
        if (r.server_eof && r.server >= 0) close_server(r, false);
        if (r.ending != Ending::none && !r.done() && Clock::now() - r.ending_since > TEARDOWN_LIMIT) {
            fail(r, std::string(r.acted ? "not torn down" : "never got to its end") + " within 15 s (browser " +
                        (r.browser < 0 ? "closed" : "open") + ", server " + (r.server < 0 ? "closed" : "open") + ")");
            close_browser(r, true);
            close_server(r, true);
        }
    }

    void finish(SoakRelay& r)
    {
        ++totals.endings[name_of(r.ending)];
        if (!orderly(r.ending) || !r.acted) return;
        if (r.up_received != r.up_committed) {
            fail(r, "the VNC server did not get every byte of the browser's finished messages");
        }
        if (r.down_received != r.down_sent) fail(r, "the browser did not get every byte the VNC server sent");
        // Beast answers with the browser's code and leaves the reason out (as
        // the black-box relay tests record).
        if (r.ending == Ending::browser_closes && (!r.close_echoed || r.close_echo != r.close_sent.substr(0, 2))) {
            std::string got;
            for (unsigned char c : r.close_echo) got += std::to_string(c) + " ";
            fail(r, "the browser's Close was not answered with its code (" +
                        (r.close_echoed ? "got " + got : std::string("no Close came back")) + ")");
        }
        if (r.ending == Ending::server_finishes && r.close_echoed) fail(r, "pelmora sent a Close of its own");
    }
};

void new_relay_and_page_load_work(std::uint16_t port, FakeVncServer& vnc)
{
    auto page = http_exchange(port, "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, vnc_html());

    auto [browser, server] = open_relay(port, vnc);
    Pattern up{1}, down{2};
    browser.send(client_frame(BINARY, up.bytes(0, 50'000)));
    EXPECT_EQ(server.receive_exact(50'000), up.bytes(0, 50'000));
    server.send(down.bytes(0, 50'000));
    std::string got;
    while (got.size() < 50'000) {
        auto frame = read_frame(browser);
        ASSERT_TRUE(frame.has_value());
        got += frame->payload;
    }
    EXPECT_EQ(got, down.bytes(0, 50'000));
}

TEST(Soak, RelaysUnderFaultsLoseNothingAndLeakNothing)
{
    Settings settings;
    const std::size_t rounds = std::max<std::size_t>(1, env_size("PELMORA_SOAK_ROUNDS", 2));
    raise_own_descriptor_limit(4 * settings.relays + 256);
    std::printf(
        "[ settings ] %zu relays, %zu s in %zu rounds, %zu bytes/s per direction, %zu forced ends/s, "
        "seed %llu\n",
        settings.relays, settings.seconds, rounds, settings.rate, settings.faults_per_second,
        static_cast<unsigned long long>(settings.seed));

    TempDir dir;
    FakeVncServer vnc;
    ::listen(vnc.listen_fd, 1024);  // room for many relays connecting at once
    std::uint16_t port = free_port();
    // By name, as most users give it: every relay's connect goes through a
    // lookup on the blocking pool, and relays that end while theirs is under
    // way must leave it to finish on its own.
    dir.write("config.toml", config_text(port, "localhost:" + std::to_string(vnc.port)));
    // glibc's per-thread caches and fast bins hold freed chunks that its
    // statistics count as in use; without them the heap figures below count
    // only what pelmora really holds.
    Process pelmora =
        start_serving(dir.path, port, {{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0"}});

    // Warm up first, so what the first relay allocates once is not counted.
    new_relay_and_page_load_work(port, vnc);
    const std::size_t descriptors_before = settled_descriptors(pelmora.pid);
    std::this_thread::sleep_for(300ms);
    const std::size_t rss_before = resident_kib(pelmora.pid);
    // Heap figures come from the allocator inside the process (through gdb).
    const std::optional<std::size_t> heap_before = heap_in_use(pelmora.pid, pelmora.err_file);
    std::printf("[ figures  ] before: %zu descriptors, RSS %zu KiB, heap in use %s\n", descriptors_before, rss_before,
                heap_before ? (std::to_string(*heap_before / 1024) + " KiB").c_str() : "unknown (no gdb)");

    std::vector<std::size_t> rss_after_round;
    std::size_t heap_after_first = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
        Settings this_round = settings;
        this_round.seconds = std::max<std::size_t>(1, settings.seconds / rounds);
        this_round.seed = settings.seed + round;
        Soak soak(this_round, port, vnc);
        soak.pelmora_pid = pelmora.pid;
        auto started = Clock::now();
        soak.run();
        double took = std::chrono::duration<double>(Clock::now() - started).count();

        ASSERT_FALSE(pelmora.wait(0ms).has_value()) << "pelmora ended during the soak: " << pelmora.err();
        for (const auto& failure : soak.totals.failures) ADD_FAILURE() << "round " << round + 1 << ": " << failure;

        const bool descriptors_back =
            eventually([&] { return open_descriptors(pelmora.pid) == descriptors_before; }, 15s);
        const std::size_t descriptors_after = open_descriptors(pelmora.pid);
        std::this_thread::sleep_for(1s);
        rss_after_round.push_back(resident_kib(pelmora.pid));
        std::optional<std::size_t> heap_after = heap_before ? heap_in_use(pelmora.pid, pelmora.err_file) : std::nullopt;

        const Totals& t = soak.totals;
        std::printf(
            "[ round %zu  ] %.1f s; %zu relays opened; %.1f MiB browser->server, %.1f MiB server->browser; "
            "%llu messages (%llu fragmented), %llu pings, %llu dropped by design\n",
            round + 1, took, t.opened, static_cast<double>(t.up_bytes) / MiB, static_cast<double>(t.down_bytes) / MiB,
            static_cast<unsigned long long>(t.messages), static_cast<unsigned long long>(t.fragmented),
            static_cast<unsigned long long>(t.pings), static_cast<unsigned long long>(t.dropped_messages));
        std::printf("[ round %zu  ] endings:", round + 1);
        for (const auto& [ending, count] : t.endings) std::printf(" %s %zu", ending.c_str(), count);
        std::printf(
            "\n[ round %zu  ] failures %zu; descriptors %zu after; RSS %zu KiB at peak, %zu KiB after; "
            "heap in use %s\n",
            round + 1, t.failures.size(), descriptors_after, soak.rss_peak_kib, rss_after_round.back(),
            heap_after ? (std::to_string(*heap_after / 1024) + " KiB").c_str() : "unknown");
        if (heap_before && heap_after) {
            // The first round fills what is allocated once and kept (lock
            // pools and the like, bounded); after that, what every relay took
            // is all back, so a leak of even a few hundred bytes per relay
            // shows as growth from round to round.
            if (round == 0) {
                EXPECT_LE(*heap_after, *heap_before + 512 * 1024) << "heap in use " << *heap_before << " bytes before, "
                                                                  << *heap_after << " after " << t.opened << " relays";
            } else {
                EXPECT_LE(*heap_after, heap_after_first + 16 * 1024 + 64 * t.opened)
                    << "round " << round + 1 << ": heap in use " << heap_after_first << " bytes after the first round, "
                    << *heap_after << " after " << t.opened << " more relays";
            }
            if (round == 0) heap_after_first = *heap_after;
        }

        EXPECT_TRUE(descriptors_back) << "round " << round + 1 << ": " << descriptors_after << " descriptors open, "
                                      << descriptors_before << " before";
        EXPECT_GT(t.opened, settings.relays) << "no relay was ever replaced";
        EXPECT_GT(t.up_bytes, 0u);
        EXPECT_GT(t.down_bytes, 0u);
        if (testing::Test::HasFailure()) break;
    }

    // Time to look at the settled process with other tools (gdb, /proc) before it is killed.
    std::this_thread::sleep_for(std::chrono::seconds(env_size("PELMORA_SOAK_LINGER", 0)));

    if (built_with_tsan()) {
        // Shadow memory: resident figures say nothing here.
    } else if (heap_before && !built_with_asan()) {
        // glibc keeps freed memory in its arenas, so RSS stays up after a
        // busy run; given back, it must come close to where it started.
        ASSERT_TRUE(trim_heap(pelmora.pid));
        std::size_t trimmed = resident_kib(pelmora.pid);
        std::printf("[ figures  ] RSS %zu KiB before, %zu KiB after, %zu KiB once freed memory is given back\n",
                    rss_before, rss_after_round.back(), trimmed);
        EXPECT_LE(trimmed, rss_before + 8 * 1024);
    } else if (!built_with_asan() && rss_after_round.size() == rounds && rounds > 1) {
        // Without a view into the heap: a leak shows as growth when the same
        // load runs again, beyond what the allocator kept after the first round.
        std::size_t first = rss_after_round.front(), last = rss_after_round.back();
        std::size_t slack = std::max<std::size_t>(8 * 1024, (first - std::min(first, rss_before)) / 2);
        EXPECT_LE(last, first + slack) << "RSS " << rss_before << " KiB before, " << first
                                       << " KiB after the first round, " << last << " KiB after the last";
    }
    new_relay_and_page_load_work(port, vnc);
}

}  // namespace
}  // namespace pelmora::test
