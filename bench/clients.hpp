// The client end: the browser's part when the path is a WebSocket relay (a
// Beast WebSocket client, over TCP or over TLS), a plain TCP client for the
// baselines. Every scenario is written once against either link.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <openssl/ssl.h>

#include "common.hpp"
#include "fake_server.hpp"

// A buffered_read_stream under the WebSocket tears down as the stream under
// it: the socket, or the TLS stream (close_notify first).
namespace boost::beast {
template <class Stream, class DynamicBuffer>
void teardown(role_type role, buffered_read_stream<Stream, DynamicBuffer>& s, error_code& ec)
{
    using websocket::teardown;
    teardown(role, s.next_layer(), ec);
}
template <class Stream, class DynamicBuffer, class TeardownHandler>
void async_teardown(role_type role, buffered_read_stream<Stream, DynamicBuffer>& s, TeardownHandler&& handler)
{
    using websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}
}  // namespace boost::beast

namespace bench {

namespace beast = boost::beast;

// GCC 12 loses the result of a co_await written inside a braced initialiser
// (the socket came out closed), so every co_await here is a statement of its own.

// Browsers switch Nagle off on their sockets; so does every client here. The
// socket is opened on the client's thread, in the client's network.
inline asio::awaitable<tcp::socket> connect_to(tcp::endpoint at)
{
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    co_await s.async_connect(at, asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    co_return s;
}

struct RawLink {
    tcp::socket socket;
    std::uint64_t messages = 0;  // reads, for the baselines

    asio::awaitable<void> send(asio::const_buffer b) { co_await asio::async_write(socket, b, asio::use_awaitable); }
    asio::awaitable<std::size_t> receive(asio::mutable_buffer b)
    {
        std::size_t n = co_await socket.async_read_some(b, asio::use_awaitable);
        ++messages;
        co_return n;
    }
    std::uint64_t tls_records() const { return 0; }
    std::string tls_cipher() { return ""; }
};

using TlsSocket = beast::ssl_stream<tcp::socket>;

// As a browser offers it: TLS 1.2 and 1.3, AES-128-GCM first (pelmora takes
// the client's order), ALPN http/1.1. The certificate is not checked: the
// figures are about the bytes, and both relays show the same one. Every TLS
// record the client reads is counted, through the counter each connection
// hands OpenSSL's message callback.
inline asio::ssl::context& client_tls_context()
{
    static asio::ssl::context context = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        SSL_CTX* native = c.native_handle();
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        SSL_CTX_set_ciphersuites(native, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
        static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_CTX_set_alpn_protos(native, alpn, sizeof alpn);
        c.set_verify_mode(asio::ssl::verify_none);
        SSL_CTX_set_msg_callback(native,
                                 [](int write_p, int, int content_type, const void*, std::size_t, SSL*, void* count) {
                                     if (!write_p && content_type == SSL3_RT_HEADER && count)
                                         ++*static_cast<std::uint64_t*>(count);
                                 });
        return c;
    }();
    return context;
}

// Beast reads a frame head through a 1,536-byte buffer of its own, which on
// 4 KiB messages costs several receive calls each; a browser reads the socket
// in large blocks. The read buffer below gives the client that behaviour, so
// the client's own cost stays well below the relay's. `Next` is the socket,
// or the TLS stream over it.
template <class Next>
struct WsLink {
    static constexpr bool tls = std::is_same_v<Next, TlsSocket>;

    beast::websocket::stream<beast::buffered_read_stream<Next, beast::flat_buffer>> ws;
    std::uint64_t messages = 0;
    // TLS records read; on the heap, since OpenSSL keeps its address while the link moves.
    std::unique_ptr<std::uint64_t> records = std::make_unique<std::uint64_t>(0);

    explicit WsLink(tcp::socket s) : ws(make_next(std::move(s)))
    {
        // Beast sizes each refill by the buffer's capacity: reserve it, or it reads 512 bytes at a time.
        ws.next_layer().capacity(64 * 1024);
        ws.next_layer().buffer().reserve(64 * 1024);
        if constexpr (tls) SSL_set_msg_callback_arg(ws.next_layer().next_layer().native_handle(), records.get());
    }

    static Next make_next(tcp::socket s)
    {
        if constexpr (tls)
            return Next(std::move(s), client_tls_context());
        else
            return s;
    }

    asio::awaitable<void> send(asio::const_buffer b) { co_await ws.async_write(b, asio::use_awaitable); }
    // At most one message's bytes per call: Beast stops at message ends.
    asio::awaitable<std::size_t> receive(asio::mutable_buffer b)
    {
        std::size_t n = co_await ws.async_read_some(b, asio::use_awaitable);
        if (ws.is_message_done()) ++messages;
        co_return n;
    }
    std::uint64_t tls_records() const { return *records; }
    std::string tls_cipher()
    {
        if constexpr (tls)
            return SSL_get_cipher_name(ws.next_layer().next_layer().native_handle());
        else
            return "";
    }
};

using PlainWsLink = WsLink<tcp::socket>;
using TlsWsLink = WsLink<TlsSocket>;

inline asio::awaitable<RawLink> open_raw(tcp::endpoint at)
{
    tcp::socket s = co_await connect_to(at);
    RawLink link{std::move(s)};
    co_return link;
}

template <class Link = PlainWsLink>
asio::awaitable<Link> open_ws(tcp::endpoint at)
{
    tcp::socket s = co_await connect_to(at);
    Link link(std::move(s));
    auto& ws = link.ws;
    if constexpr (Link::tls)
        co_await ws.next_layer().next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    ws.binary(true);
    // As a browser does: one frame per message, and the whole masked frame
    // handed to the kernel at once instead of Beast's default 4 KiB slices.
    ws.auto_fragment(false);
    ws.write_buffer_bytes(64 * 1024);
    co_await ws.async_handshake(at.address().to_string() + ":" + std::to_string(at.port()), "/websockify",
                                asio::use_awaitable);
    co_return link;
}

// The way to one fake server: straight, through a forwarder, or through a
// WebSocket relay (over TCP or TLS), at `at` (loopback, or the server's end of
// a LAN link).
struct Path {
    tcp::endpoint at;
    bool websocket = false;
    bool tls = false;
};

// Runs scenario `fn(link, args...)` over a new link along `path`.
template <class Fn, class... Args>
auto over(Path path, Fn fn, Args... args)
    -> asio::awaitable<typename decltype(fn(std::declval<RawLink&>(), args...))::value_type>
{
    if (path.websocket && path.tls) {
        TlsWsLink link = co_await open_ws<TlsWsLink>(path.at);
        co_return co_await fn(link, args...);
    }
    if (path.websocket) {
        PlainWsLink link = co_await open_ws(path.at);
        co_return co_await fn(link, args...);
    }
    RawLink link = co_await open_raw(path.at);
    co_return co_await fn(link, args...);
}

struct StreamResult {
    double seconds = 0;
    std::uint64_t bytes = 0;
    std::uint64_t messages = 0;
    std::uint64_t tls_records = 0;  // read meanwhile; none off TLS
    std::string tls_cipher{};       // empty off TLS
};

// Server to client: one byte asks the source for `bytes`; timed until all arrived.
template <class Link>
asio::awaitable<StreamResult> down(Link& link, std::uint64_t bytes)
{
    std::vector<char> buf(256 * 1024);
    char go = 'g';
    auto t0 = Clock::now();
    co_await link.send(asio::buffer(&go, 1));
    std::uint64_t got = 0;
    link.messages = 0;
    std::uint64_t records0 = link.tls_records();
    while (got < bytes) {
        std::size_t n = co_await link.receive(asio::buffer(buf));
        got += n;
    }
    auto t1 = Clock::now();
    co_return StreamResult{seconds_between(t0, t1), got, link.messages, link.tls_records() - records0,
                           link.tls_cipher()};
}

// Client to server in messages of `message_size`; timed until the sink's one-byte receipt.
template <class Link>
asio::awaitable<StreamResult> up(Link& link, std::uint64_t bytes, std::size_t message_size)
{
    std::vector<char> msg(message_size, 'u');
    std::uint64_t messages = 0;
    auto t0 = Clock::now();
    for (std::uint64_t sent = 0; sent < bytes; sent += message_size, ++messages) co_await link.send(asio::buffer(msg));
    char ack;
    for (std::size_t n = 0; n == 0;) n = co_await link.receive(asio::buffer(&ack, 1));
    auto t1 = Clock::now();
    co_return StreamResult{seconds_between(t0, t1), bytes, messages};
}

// Round trips of `size` bytes against the echo server, in microseconds.
template <class Link>
asio::awaitable<std::vector<double>> ping_pong(Link& link, int rounds, std::size_t size)
{
    constexpr int warmup = 200;
    std::vector<char> out(size, 'p'), in(size);
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < warmup + rounds; ++i) {
        auto t0 = Clock::now();
        co_await link.send(asio::buffer(out));
        for (std::size_t got = 0; got < size;) {
            std::size_t n = co_await link.receive(asio::buffer(in) + got);
            got += n;
        }
        auto t1 = Clock::now();
        if (i >= warmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    co_return us;
}

// Input events: one record every `interval`, `count` of them, the first after
// `phase`, each stamped as it leaves.
template <class Link>
asio::awaitable<void> send_records(Link& link, Clock::duration interval, int count, Clock::duration phase)
{
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto start = Clock::now() + phase;
    for (int i = 0; i < count; ++i) {
        timer.expires_at(start + i * interval);
        co_await timer.async_wait(asio::use_awaitable);
        std::array<char, PACED_RECORD> rec{};
        std::int64_t stamp = now_ns();
        auto seq = static_cast<std::uint16_t>(i);
        std::memcpy(rec.data(), &stamp, sizeof stamp);
        std::memcpy(rec.data() + sizeof stamp, &seq, sizeof seq);
        co_await link.send(asio::buffer(rec));
    }
}

// The paced input records, answered every fourth by the server. The one-way
// delays are taken at the server; this gives the round trips of the answers,
// in microseconds.
template <class Link>
asio::awaitable<std::vector<double>> paced(Link& link, Clock::duration interval, int count, Clock::duration phase)
{
    using namespace asio::experimental::awaitable_operators;
    std::vector<double> answer_us;
    int answers_due = count / 4;

    auto receive_all = [&]() -> asio::awaitable<void> {
        std::array<char, 4096> buf;
        PendingRecords pending;
        while (static_cast<int>(answer_us.size()) < answers_due) {
            std::size_t n = co_await link.receive(asio::buffer(buf));
            std::int64_t arrived = now_ns();
            add_read(pending, buf.data(), n);
            while (const char* record = take_record(pending)) {
                answer_us.push_back(static_cast<double>(arrived - read_stamp(record)) / 1000.0);
            }
        }
    };
    // The lambda outlives the coroutine it starts: it lives in this frame.
    co_await (send_records(link, interval, count, phase) && receive_all());
    co_return answer_us;
}

struct StreamSamples {
    std::vector<double> to_client_us;   // answer: server's send stamp to arrival here
    std::vector<double> round_trip_us;  // answer: the record's send stamp to arrival here
    std::uint64_t bytes = 0;            // of the screen stream, answers included
    double seconds = 0;
};

// The paced input records while the server streams the screen as fast as the
// path takes it: the records go up, the stream (with the answers in it) comes
// down, on the one link. Reads everything until the last answer is in.
template <class Link>
asio::awaitable<StreamSamples> input_while_streaming(Link& link, Clock::duration interval, int count,
                                                     Clock::duration phase)
{
    using namespace asio::experimental::awaitable_operators;
    StreamSamples got;
    auto answers_due = static_cast<std::size_t>(count / 4);

    auto receive_all = [&]() -> asio::awaitable<void> {
        std::vector<char> buf(256 * 1024);
        std::array<char, SEGMENT_HEAD> head;
        std::size_t head_have = 0, payload_left = 0;
        std::uint32_t kind = 0;
        std::string answer;
        while (got.to_client_us.size() < answers_due) {
            std::size_t n = co_await link.receive(asio::buffer(buf));
            std::int64_t arrived = now_ns();
            got.bytes += n;
            for (const char *p = buf.data(), *end = buf.data() + n; p < end;) {
                if (head_have < SEGMENT_HEAD) {
                    auto take = std::min<std::size_t>(SEGMENT_HEAD - head_have, static_cast<std::size_t>(end - p));
                    std::memcpy(head.data() + head_have, p, take);
                    head_have += take;
                    p += take;
                    if (head_have == SEGMENT_HEAD) {
                        std::uint32_t length;
                        std::memcpy(&length, head.data(), sizeof length);
                        std::memcpy(&kind, head.data() + sizeof length, sizeof kind);
                        payload_left = length;
                        answer.clear();
                    }
                } else {
                    auto take = std::min<std::size_t>(payload_left, static_cast<std::size_t>(end - p));
                    if (kind == SEGMENT_ANSWER) answer.append(p, take);
                    p += take;
                    payload_left -= take;
                }
                if (head_have == SEGMENT_HEAD && payload_left == 0) {
                    if (kind == SEGMENT_ANSWER && answer.size() == ANSWER_PAYLOAD) {
                        std::int64_t sent = read_stamp(answer.data());
                        std::int64_t answered = read_stamp(answer.data() + PACED_RECORD);
                        got.to_client_us.push_back(static_cast<double>(arrived - answered) / 1000.0);
                        got.round_trip_us.push_back(static_cast<double>(arrived - sent) / 1000.0);
                    }
                    head_have = 0;
                }
            }
        }
    };
    auto t0 = Clock::now();
    // The lambda outlives the coroutine it starts: it lives in this frame.
    co_await (send_records(link, interval, count, phase) && receive_all());
    got.seconds = seconds_between(t0, Clock::now());
    co_return got;
}

// Connect (with the WebSocket handshake where there is one) and one 16-byte
// round trip through the echo server: a relay counts as open after this.
template <class Link>
asio::awaitable<void> round_trip(Link& link)
{
    std::array<char, 16> out{}, in{};
    co_await link.send(asio::buffer(out));
    for (std::size_t got = 0; got < in.size();) {
        std::size_t n = co_await link.receive(asio::buffer(in) + got);
        got += n;
    }
}

}  // namespace bench
