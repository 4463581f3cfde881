// Scenario 11, pelmora's memory after a burst (scenario_memory.hpp).
#include "scenario_memory.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include <sys/socket.h>

#include <boost/asio/write.hpp>

#include "crowd.hpp"
#include "processes.hpp"
#include "relays.hpp"
#include "static_load.hpp"

namespace bench {

namespace {

// How long after a load has ended its memory should be back.
constexpr auto SETTLE = std::chrono::seconds(10);
// Just under pelmora's largest request head, in its most lines.
constexpr std::size_t HEAD_BYTES = 411'000;
// `unfinished_head` spreads HEAD_BYTES over this many padding lines, so each line stays a few KB
// long.
constexpr std::size_t HEAD_LINES = 99;

double rss_now(pid_t pid)
{
    return static_cast<double>(rss_kib(pid));
}

// A fresh pelmora in front of a fresh echo server, its RSS once it is idle.
Relay start_fresh(Rig& rig, const std::string& part, double& start_kib, bool tls = false)
{
    auto& server = rig.new_server();
    server.expect(ServerMode::echo);
    // This is a copy of the rig's launch, so the https line added to its config reaches only this
    // pelmora.
    PelmoraLaunch launch = rig.pelmora;
    if (tls) launch.config += "https = true\n";
    Relay relay = start_pelmora(launch, rig.opt.workdir + "/pelmora-memory-" + part, server.port());
    // The pause lets the new process finish starting, so the start RSS is that of an idle program.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    start_kib = rss_now(relay.pid);
    return relay;
}

// This gives the "after" figure of each part: RSS read once SETTLE (10 s) has passed since the
// load ended.
double settled(pid_t pid)
{
    std::this_thread::sleep_for(SETTLE);
    return rss_now(pid);
}

std::string mib(double kib)
{
    return fmt(kib / 1024, 1) + " MiB";
}

void burst(Rig& rig, MemoryRun& run)
{
    const Options& opt = rig.opt;
    Relay pel = start_fresh(rig, "burst", run.burst_start);
    std::string dir = opt.workdir + "/memory-wrk";
    std::filesystem::create_directories(dir);
    // Opening a new connection for every request makes pelmora set up and tear down a connection
    // each time. The peak RSS comes from run_wrk's sampling of pel.pid during the load.
    auto load = run_wrk(opt.wrk, dir, pel.port, "/", opt.memory_connections, opt.memory_burst_seconds, pel.pid,
                        /*new_connection_each=*/true);
    run.burst_peak = static_cast<double>(load.peak_rss_kib);
    run.burst_requests_per_s = load.requests_per_s;
    run.burst_after = settled(pel.pid);
    stop(pel.pid);
    log("  memory burst: " + fmt(load.requests_per_s) + " req/s, a connection each, " +
        std::to_string(opt.memory_connections) + " at a time for " + std::to_string(opt.memory_burst_seconds) +
        " s; RSS " + mib(run.burst_start) + " at the start, " + mib(run.burst_peak) + " at the peak, " +
        mib(run.burst_after) + " 10 s after" + (load.problems.empty() ? "" : " (" + load.problems + ")"));
}

// Idle relays opened together and closed, twice: what the second crowd
// finds of the first's memory, and what stays after both.
template <class Link>
void relays(Rig& rig, const char* part, double& start, double& open, double& after, int& count)
{
    // The pelmora is started with https exactly when the links are TLS WebSocket links.
    Relay pel = start_fresh(rig, part, start, std::is_same_v<Link, TlsWsLink>);
    std::string text;
    // The open RSS and the count come from the first crowd only. The second crowd's RSS, shown in
    // the log text, shows how much of the first crowd's freed memory it reuses.
    for (int round = 0; round < 2; ++round) {
        Crowd<Link> crowd;
        open_crowd(rig, pel.port, rig.opt.memory_relays, crowd);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (round == 0) {
            count = static_cast<int>(crowd.links.size());
            open = rss_now(pel.pid);
        }
        text += (round ? ", then " : "") + std::to_string(crowd.links.size()) + " opened, " + crowd.failure_text() +
                " (RSS " + mib(rss_now(pel.pid)) + ")";
        close_crowd(rig, crowd);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    after = settled(pel.pid);
    stop(pel.pid);
    // The per-relay figure is (open − start) / count, with the count floored at 1 so an empty
    // crowd does not divide by zero.
    log(std::string("  memory ") + part + ": " + text + "; RSS " + mib(start) + " at the start, " + mib(after) +
        " 10 s after the second crowd closed; " + fmt((open - start) / std::max(count, 1), 1) + " KiB each");
}

// A TLS record that opens a ClientHello of 131,000 bytes, as large as
// OpenSSL takes one, and as much of the message as `bytes` allows: the first
// record whole and the next ones' bytes, never the end.
std::string huge_hello(std::size_t bytes)
{
    // The message starts with a 4-byte handshake header: type 1, then the body length 131,000 as
    // three big-endian bytes. The loop cuts it into pieces of 16,384 bytes, each behind a 5-byte
    // record header (0x16, 3, 1, two length bytes). For 120,000 bytes, seven full records take
    // 114,723 bytes, and the eighth record is cut short by the final substr.
    constexpr std::size_t body = 131'000;
    std::string message{1, static_cast<char>(body >> 16), static_cast<char>(body >> 8 & 0xff),
                        static_cast<char>(body & 0xff)};
    message += std::string(body, 'h');
    std::string out;
    for (std::size_t at = 0; out.size() < bytes; at += 16384) {
        std::string_view piece = std::string_view(message).substr(at, 16384);
        out += std::string{0x16, 3, 1, static_cast<char>(piece.size() >> 8), static_cast<char>(piece.size() & 0xff)};
        out += piece;
    }
    return out.substr(0, bytes);
}

// The TLS crowds' connections, touched on the client's thread only.
struct HeldTls {
    // Connections that got through are moved here so they stay open after their coroutine ends.
    // `pending` counts coroutines not yet finished, and `done` is set by the last one to finish.
    std::vector<tcp::socket> sockets;
    std::vector<TlsSocket> streams;
    int pending = 0;
    int failures = 0;
    std::string first_error;
    std::promise<void> done;
};

enum class TlsCrowd { first_byte, handshake, huge_hello };

// Every coroutine decrements `pending`, whether it succeeded or failed, so `done` fires once all n
// have ended. The `handshake` kind ignores `bytes`.
asio::awaitable<void> hold_tls(tcp::endpoint at, TlsCrowd kind, std::shared_ptr<const std::string> bytes,
                               std::shared_ptr<HeldTls> held)
{
    try {
        tcp::socket socket = co_await connect_to(at);
        if (kind == TlsCrowd::handshake) {
            TlsSocket stream(std::move(socket), client_tls_context());
            co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
            held->streams.push_back(std::move(stream));
        } else {
            co_await asio::async_write(socket, asio::buffer(*bytes), asio::use_awaitable);
            held->sockets.push_back(std::move(socket));
        }
    } catch (const std::exception& e) {
        // Only the first failure's message is kept; later failures are only counted.
        if (held->failures++ == 0) held->first_error = e.what();
    }
    if (--held->pending == 0) held->done.set_value();
}

// Still open: pelmora has neither closed nor reset it.
bool still_open(tcp::socket& socket)
{
    // The peek is non-blocking and leaves the byte unread. EAGAIN means no data and no end of
    // stream, so the connection is counted as open. A return of 0 (peer closed), a reset, or any
    // bytes pelmora has sent all count as not open.
    char c;
    ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void tls_crowd(Rig& rig, TlsCrowd kind, int n, double& start, double& peak, double& after, int& count)
{
    const char* part = kind == TlsCrowd::first_byte  ? "tls-byte"
                       : kind == TlsCrowd::handshake ? "tls-handshake"
                                                     : "tls-hello";
    Relay pel = start_fresh(rig, part, start, true);
    // The huge_hello kind sends 120,000 bytes of the hello. The other kinds send a single 0x16,
    // the content type byte of a TLS handshake record.
    auto bytes = std::make_shared<const std::string>(kind == TlsCrowd::huge_hello ? huge_hello(120'000)
                                                                                  : std::string(1, '\x16'));
    auto held = std::make_shared<HeldTls>();
    held->pending = n;
    auto done = held->done.get_future();
    // The coroutines run on the client's context, because `held` is touched only on that thread.
    run_plain_on(rig.client, [&] {
        for (int i = 0; i < n; ++i)
            asio::co_spawn(rig.client.ctx, hold_tls(loopback(pel.port), kind, bytes, held), asio::detached);
    });
    // RSS is sampled every 50 ms until every connection has finished or 60 s have passed. It is
    // then sampled for 2 s more, so pelmora has time to read what was sent.
    peak = start;
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready && Clock::now() < give_up)
        peak = std::max(peak, rss_now(pel.pid));
    for (auto end = Clock::now() + std::chrono::seconds(2); Clock::now() < end;) {
        peak = std::max(peak, rss_now(pel.pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string failures;
    run_plain_on(rig.client, [&] {
        count = static_cast<int>(held->streams.size());
        // Handshaken streams count as open without a check; raw sockets count only if still_open
        // finds them open.
        for (tcp::socket& socket : held->sockets) count += still_open(socket);
        failures =
            std::to_string(held->failures) + " failed" + (held->failures ? " (first: " + held->first_error + ")" : "");
        // Swapping with empty vectors closes every connection and frees the vectors' storage
        // before the settled RSS is read.
        std::vector<tcp::socket>().swap(held->sockets);
        std::vector<TlsSocket>().swap(held->streams);
    });
    after = settled(pel.pid);
    stop(pel.pid);
    log(std::string("  memory ") + part + ": " + std::to_string(n) + " connections, " + std::to_string(count) +
        " still open after 2 s, " + failures + "; RSS " + mib(start) + " at the start, " + mib(peak) +
        " at the peak, " + mib(after) + " 10 s after they closed; " + fmt((peak - start) / n, 1) +
        " KiB each at the peak");
}

std::string unfinished_head()
{
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::size_t line = (HEAD_BYTES - head.size()) / HEAD_LINES;
    for (std::size_t i = 0; i < HEAD_LINES; ++i) {
        std::string name = "X-Pad-" + std::to_string(i) + ": ";
        head += name + std::string(line - name.size() - 2, 'a') + "\r\n";
    }
    return head;  // no empty line: the head never ends
}

// The heads' connections, touched on the client's thread only.
struct HeldHeads {
    std::vector<tcp::socket> sockets;
    int pending = 0;
    int failures = 0;
    std::promise<void> sent;
};

asio::awaitable<void> send_head(tcp::endpoint at, std::shared_ptr<const std::string> head,
                                std::shared_ptr<HeldHeads> held)
{
    try {
        tcp::socket socket = co_await connect_to(at);
        // A write error comes back as an error code and is counted. A failed connect throws and is
        // counted in the catch below.
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*head), use_tuple);
        if (ec)
            ++held->failures;
        else
            held->sockets.push_back(std::move(socket));
    } catch (const std::exception&) {
        ++held->failures;
    }
    if (--held->pending == 0) held->sent.set_value();
}

void heads(Rig& rig, MemoryRun& run)
{
    Relay pel = start_fresh(rig, "heads", run.heads_start);
    auto head = std::make_shared<const std::string>(unfinished_head());
    auto held = std::make_shared<HeldHeads>();
    // This uses the same pattern as tls_crowd: spawn on the client's thread, then sample the peak
    // while waiting on the promise.
    held->pending = rig.opt.memory_heads;
    auto sent = held->sent.get_future();
    run_plain_on(rig.client, [&] {
        for (int i = 0; i < rig.opt.memory_heads; ++i)
            asio::co_spawn(rig.client.ctx, send_head(loopback(pel.port), head, held), asio::detached);
    });
    // The peak, until all is sent and pelmora has had time to read it.
    run.heads_held = run.heads_start;
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (sent.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready && Clock::now() < give_up)
        run.heads_held = std::max(run.heads_held, rss_now(pel.pid));
    for (auto end = Clock::now() + std::chrono::seconds(2); Clock::now() < end;) {
        run.heads_held = std::max(run.heads_held, rss_now(pel.pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int failures = 0;
    run_plain_on(rig.client, [&] {
        run.heads = static_cast<int>(held->sockets.size());
        failures = held->failures;
        // Closing every socket here starts the 10 s wait that `heads_after` measures.
        std::vector<tcp::socket>().swap(held->sockets);
    });
    run.heads_after = settled(pel.pid);
    stop(pel.pid);
    log("  memory heads: " + std::to_string(run.heads) + " of " + std::to_string(HEAD_BYTES) + " bytes held open, " +
        std::to_string(failures) + " failed; RSS " + mib(run.heads_start) + " at the start, " + mib(run.heads_held) +
        " at the peak while held, " + mib(run.heads_after) + " 10 s after they closed");
}

}  // namespace

ByLane<MemoryRun> memory_once(Rig& rig)
{
    // Without a pelmora, no part runs and the result has no lanes.
    if (rig.opt.pelmora.empty()) return {};
    MemoryRun run;
    // Each part below starts and stops its own pelmora, so no part inherits another part's memory.
    heads(rig, run);
    burst(rig, run);
    relays<PlainWsLink>(rig, "relays", run.relays_start, run.relays_open, run.relays_after, run.relays);
    relays<TlsWsLink>(rig, "wss-relays", run.wss_start, run.wss_open, run.wss_after, run.wss);
    const int crowd = rig.opt.memory_relays;
    tls_crowd(rig, TlsCrowd::first_byte, crowd, run.tls_byte_start, run.tls_byte_held, run.tls_byte_after,
              run.tls_byte);
    tls_crowd(rig, TlsCrowd::handshake, crowd, run.tls_shaken_start, run.tls_shaken_held, run.tls_shaken_after,
              run.tls_shaken);
    // The huge-hello crowd is sized by --memory-heads, not by --memory-relays like the two TLS
    // crowds before it.
    tls_crowd(rig, TlsCrowd::huge_hello, rig.opt.memory_heads, run.tls_hello_start, run.tls_hello_held,
              run.tls_hello_after, run.tls_hello);
    return {{"pelmora", {run}}};
}

}  // namespace bench
