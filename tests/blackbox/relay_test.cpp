// /websockify from the outside: the handshake and its refusals, and the relay
// between a browser's WebSocket and a fake VNC server, as seen on both wires
// and on the console.
#include "harness.hpp"
#include "name_server.hpp"
#include "netns.hpp"
#include "slow_peer.hpp"
#include "proc_status.hpp"
#include "tls_client.hpp"
#include "traffic.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MESSAGE_LIMIT = 64 * MiB;
constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";

// RFC 6455, section 1.3: the sample key and the accept value it must give.
constexpr std::string_view RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view RFC_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// The accept value computed independently of pelmora, by the openssl tool.
std::string accept_value_by_openssl(std::string_view key)
{
    TempDir dir;
    dir.write("input", std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    std::string command = "openssl dgst -sha1 -binary '" + (dir.path / "input").string() + "' | openssl base64 -A";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run openssl");
    std::string out;
    char piece[256];
    for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, pipe)) > 0;) out.append(piece, n);
    ::pclose(pipe);
    return out;
}

// A masked frame header with a 64-bit length and no payload after it, to
// announce sizes that are never sent.
std::string frame_header(int opcode, bool fin, std::uint64_t length)
{
    std::string header{static_cast<char>((fin ? 0x80 : 0) | opcode), static_cast<char>(0x80 | 127)};
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xFF));
    return header.append(4, '\0');  // mask key
}

std::string request(std::string_view method, std::string_view version, std::string_view headers)
{
    return std::string(method) + " /websockify " + std::string(version) + "\r\n" + std::string(headers) + "\r\n";
}

const std::string CONNECTION = "Connection: Upgrade\r\n";
const std::string UPGRADE = "Upgrade: websocket\r\n";
const std::string VERSION = "Sec-WebSocket-Version: 13\r\n";
const std::string KEY = "Sec-WebSocket-Key: " + std::string(RFC_KEY) + "\r\n";

void close_now(Connection& connection)
{
    ::close(connection.fd);
    connection.fd = -1;
}

// Ends the connection with a reset instead of an end of stream.
void reset_now(Connection& connection)
{
    linger option{1, 0};
    ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    close_now(connection);
}

// Binary messages from the relay until `n` bytes have come, joined; the size
// of each message goes to `sizes`.
std::string receive_binary(Connection& browser, std::size_t n, std::vector<std::size_t>* sizes = nullptr)
{
    std::string data;
    while (data.size() < n) {
        auto frame = read_frame(browser);
        if (!frame) break;
        EXPECT_EQ(frame->opcode, BINARY);
        EXPECT_TRUE(frame->fin);
        EXPECT_FALSE(frame->masked);
        if (sizes) sizes->push_back(frame->payload.size());
        data += frame->payload;
    }
    return data;
}

// A large send beside the reader, so neither side's buffers fill up and
// stall the other. Leaving the scope ends a send that is stuck.
struct BackgroundSend {
    Connection& connection;
    std::jthread thread;

    BackgroundSend(Connection& to, std::string bytes)
        : connection(to), thread([&to, bytes = std::move(bytes)] {
              try {
                  to.send(bytes);
              } catch (const std::exception&) {
                  // The reader's assertions tell what went wrong.
              }
          })
    {
    }
    ~BackgroundSend() { ::shutdown(connection.fd, SHUT_WR); }
};

// pelmora must outlive every test; a crash shows here and not only as the
// refused connections of the tests after it.
void expect_running(Process& pelmora)
{
    if (auto status = pelmora.wait(0ms))
        ADD_FAILURE() << "pelmora ended with " << *status << "; stderr: " << pelmora.err();
}

// One pelmora for a whole suite, its relays going to one fake VNC server.
class PelmoraWithFakeVnc : public ::testing::Test {
protected:
    static inline std::unique_ptr<TempDir> dir;
    static inline std::unique_ptr<FakeVncServer> vnc;
    static inline std::unique_ptr<Process> pelmora;
    static inline std::uint16_t port = 0;

    static void SetUpTestSuite() { start(""); }
    static void start(std::string_view extra_config)
    {
        dir = std::make_unique<TempDir>();
        vnc = std::make_unique<FakeVncServer>();
        port = free_port();
        dir->write("config.toml", config_text(port, vnc->address()) + std::string(extra_config));
        pelmora = std::make_unique<Process>(start_serving(dir->path, port));
    }
    static void TearDownTestSuite()
    {
        pelmora.reset();
        vnc.reset();
        dir.reset();
    }
};

// ---------------------------------------------------------------------------
// The handshake: the fake VNC server never takes the relays' connections;
// only the HTTP answers count here.

class WebSocketHandshake : public PelmoraWithFakeVnc {
protected:
    void TearDown() override { expect_running(*pelmora); }

    static std::string host_line() { return "Host: localhost:" + std::to_string(port) + "\r\n"; }
};

TEST_F(WebSocketHandshake, RefusalsComeInTheOrderOfTheTests)
{
    const std::string host = host_line();
    const std::string full = host + CONNECTION + UPGRADE + VERSION + KEY;
    const std::string method_text = "Request method must be `GET`";
    const std::string connection_text = "Connection header did not include 'upgrade'";
    const std::string upgrade_text = "`Upgrade` header did not include 'websocket'";
    const std::string version_text = "`Sec-WebSocket-Version` header did not include '13'";
    const std::string key_text = "`Sec-WebSocket-Key` header missing";
    const std::string origin_text = "Origin not allowed";
    const std::string no_upgrade_text = "WebSocket request couldn't be upgraded since no upgrade state was present";

    // Each request fails one test and every test after it, so its answer
    // shows which test comes first.
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"HEAD with every handshake header", request("HEAD", "HTTP/1.1", full), 405, method_text},
        {"a plain GET from the address bar", request("GET", "HTTP/1.1", host), 400, connection_text},
        {"keep-alive on the first Connection line, Upgrade on the second",
         request("GET", "HTTP/1.1",
                 host + "Connection: keep-alive\r\nConnection: Upgrade\r\n" + UPGRADE + VERSION + KEY),
         400, connection_text},
        {"no Upgrade, no version, no key", request("GET", "HTTP/1.1", host + CONNECTION), 400, upgrade_text},
        // A trailer field is never a header field: the Upgrade in it is none.
        {"Upgrade only in the trailer",
         request("GET", "HTTP/1.1", host + CONNECTION + "Transfer-Encoding: chunked\r\n") +
             "0\r\nUpgrade: websocket\r\n\r\n",
         400, upgrade_text},
        {"Upgrade listing h2c after websocket",
         request("GET", "HTTP/1.1", host + CONNECTION + "Upgrade: websocket, h2c\r\n" + VERSION + KEY), 400,
         upgrade_text},
        {"version 8 and no key",
         request("GET", "HTTP/1.1", host + CONNECTION + UPGRADE + "Sec-WebSocket-Version: 8\r\n"), 400, version_text},
        {"no version", request("GET", "HTTP/1.1", host + CONNECTION + UPGRADE + KEY), 400, version_text},
        {"no key, from a foreign page",
         request("GET", "HTTP/1.1", host + CONNECTION + UPGRADE + VERSION + "Origin: http://evil.example\r\n"), 400,
         key_text},
        {"HTTP/1.0 from a foreign page", request("GET", "HTTP/1.0", full + "Origin: http://evil.example\r\n"), 403,
         origin_text},
        {"HTTP/1.0", request("GET", "HTTP/1.0", full), 426, no_upgrade_text},
        // The body would reach the relay as WebSocket frames: this connection
        // is not handed over.
        {"with a body", request("GET", "HTTP/1.1", full + "Content-Length: 5\r\n") + "hello", 426, no_upgrade_text},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(port);
        connection.send(c.request);
        bool head = c.request.starts_with("HEAD");
        auto response = read_response(connection, head);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->header("content-type"), PLAIN_TEXT);
        EXPECT_EQ(response->header("content-length"), std::to_string(c.body.size()));
        if (!head) {
            EXPECT_EQ(response->body, c.body);
        }
        // In particular no Sec-WebSocket-Version with the version refusal and
        // no Upgrade with the 426.
        std::set<std::string> names;
        for (const auto& [name, value] : response->headers) names.insert(name);
        EXPECT_EQ(names, (std::set<std::string>{"content-type", "content-length", "date"}));

        if (c.request.find("HTTP/1.1") != std::string::npos) {
            // A refusal keeps the connection for the next request, and HEAD
            // left no body bytes in front of it.
            connection.send(request("GET", "HTTP/1.1", host));
            auto next = read_response(connection);
            ASSERT_TRUE(next);
            EXPECT_EQ(next->status, 400);
            EXPECT_EQ(next->body, connection_text);
        }
    }
}

TEST_F(WebSocketHandshake, OriginMustNameThisHostOrTheProxysForwardedHost)
{
    const std::string here = "localhost:" + std::to_string(port);
    const std::string rebound = "rebind.attacker.example:" + std::to_string(port);
    struct Case {
        const char* name;
        std::string host;
        std::string extra;
        int status;
        std::string refusal = "Origin not allowed";
        std::string target = "/websockify";
        std::string trailer = "";  // sent in a chunked body when not empty
    };
    const Case cases[] = {
        {"no Origin (not a browser)", here, "", 101},
        {"the page pelmora served", here, "Origin: http://" + here + "\r\n", 101},
        {"the same origin in other case", here, "Origin: HTTP://LocalHost:" + std::to_string(port) + "\r\n", 101},
        {"a page behind a reverse proxy", "127.0.0.1:" + std::to_string(port),
         "X-Forwarded-Host: vnc.example.org, inner.example\r\nOrigin: https://vnc.example.org\r\n", 101},
        {"only the proxy chain's second host", "127.0.0.1:" + std::to_string(port),
         "X-Forwarded-Host: vnc.example.org, inner.example\r\nOrigin: https://inner.example\r\n", 403},
        {"a foreign site", here, "Origin: http://evil.example\r\n", 403},
        {"this host on another port", here, "Origin: http://localhost:1\r\n", 403},
        {"this host as a prefix of another", here, "Origin: http://" + here + ".evil.example\r\n", 403},
        {"a sandboxed or file page", here, "Origin: null\r\n", 403},
        // The Host rule: what a trailer says, and an empty proxy header, do
        // not switch it off; an absolute-form target's authority is the
        // request's host, for this rule and for the Origin's (RFC 9112 3.2.2).
        {"an empty X-Forwarded-Host", rebound, "X-Forwarded-Host:\r\n", 403, "Host not allowed"},
        {"an empty first X-Forwarded-Host entry", rebound, "X-Forwarded-Host: , vnc.example.org\r\n", 403,
         "Host not allowed"},
        {"X-Forwarded-Host only in the trailer", rebound, "", 403, "Host not allowed", "/websockify",
         "X-Forwarded-Host: vnc.example.org\r\n"},
        {"a rebound name in an absolute-form target", here, "", 403, "Host not allowed",
         "http://" + rebound + "/websockify"},
        {"this host in an absolute-form target", rebound, "Origin: http://" + here + "\r\n", 101, "",
         "http://" + here + "/websockify?x=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(port);
        std::string headers = "Host: " + c.host + "\r\n" + CONNECTION + UPGRADE + VERSION + KEY + c.extra;
        if (!c.trailer.empty()) headers += "Transfer-Encoding: chunked\r\n";
        std::string text = "GET " + c.target + " HTTP/1.1\r\n" + headers + "\r\n";
        if (!c.trailer.empty()) text += "0\r\n" + c.trailer + "\r\n";
        connection.send(text);
        auto response = read_response(connection);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(response->body, c.refusal);
            EXPECT_EQ(response->header("content-type"), PLAIN_TEXT);
            EXPECT_EQ(response->header("content-length"), std::to_string(c.refusal.size()));
        }
    }
}

TEST_F(WebSocketHandshake, AcceptAnswersWithExactlyTheUpgradeHeaders)
{
    // The helper must agree with the RFC before its other values count.
    ASSERT_EQ(accept_value_by_openssl(RFC_KEY), RFC_ACCEPT);

    const std::string long_key = "not Base64, and longer than the twenty-four characters of a real key";
    struct Case {
        const char* name;
        std::string key;
        std::string extra;
        std::string accept;
    };
    const Case cases[] = {
        {"the RFC's sample key", std::string(RFC_KEY), "", std::string(RFC_ACCEPT)},
        {"an empty key: the GUID alone", "", "", accept_value_by_openssl("")},
        {"a key that is no real key", long_key, "", accept_value_by_openssl(long_key)},
        {"subprotocols and compression offered", std::string(RFC_KEY),
         "Sec-WebSocket-Protocol: binary, base64\r\n"
         "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n",
         std::string(RFC_ACCEPT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection browser(port);
        browser.send(handshake_request(c.extra, c.key));
        auto response = read_response(browser);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status_line, "HTTP/1.1 101 Switching Protocols");
        std::vector<std::string> names;
        for (const auto& [name, value] : response->headers) names.push_back(name);
        EXPECT_EQ(names, (std::vector<std::string>{"connection", "upgrade", "sec-websocket-accept", "date"}));
        EXPECT_EQ(response->header("connection"), "upgrade");
        EXPECT_EQ(response->header("upgrade"), "websocket");
        EXPECT_EQ(response->header("sec-websocket-accept"), c.accept);
        EXPECT_TRUE(std::regex_match(response->header("date").value_or(""),
                                     std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")));
    }
}

TEST_F(WebSocketHandshake, ConnectionAndUpgradeValuesAsBrowsersSendThem)
{
    const std::string host = host_line();
    const std::string variants[] = {
        host + "Connection: keep-alive, Upgrade\r\n" + UPGRADE + VERSION + KEY,
        host + CONNECTION + "Upgrade: WebSocket\r\n" + VERSION + KEY,
    };
    for (const std::string& headers : variants) {
        SCOPED_TRACE(headers);
        auto response = http_exchange(port, request("GET", "HTTP/1.1", headers));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 101);
        EXPECT_EQ(response->header("sec-websocket-accept"), RFC_ACCEPT);
    }
}

// ---------------------------------------------------------------------------
// The relay: one pelmora relaying to one fake VNC server for the whole suite.

class Relay : public PelmoraWithFakeVnc {
protected:
    void SetUp() override
    {
        // A connection left over by an earlier test would be taken for this
        // test's relay.
        while (vnc->accept(0ms)) {}
    }

    void TearDown() override
    {
        // Nothing the relays did may have reached the console.
        EXPECT_EQ(pelmora->out().find("连接到"), std::string::npos);
        expect_running(*pelmora);
    }

    static test::Relay open_relay() { return test::open_relay(port, *vnc); }
};

// The same pelmora with https on, its relays' WebSockets over TLS.
class RelayOverTls : public Relay {
protected:
    static void SetUpTestSuite() { start("https = true\n"); }
    static test::Relay open_relay() { return test::open_tls_relay(port, *vnc); }
};

void expect_both_directions_byte_exact(test::Relay relay)
{
    auto& [browser, server] = relay;
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));

    browser.send(client_frame(BINARY, every_byte));
    browser.send(client_frame(BINARY, "RFB 003.008\n"));
    EXPECT_EQ(server.receive_exact(every_byte.size() + 12), every_byte + "RFB 003.008\n");

    server.send(every_byte);
    EXPECT_EQ(receive_binary(browser, every_byte.size()), every_byte);
    const std::string zeros_and_one("\x00\x00\x00\x01", 4);
    server.send(zeros_and_one);
    EXPECT_EQ(receive_binary(browser, 4), zeros_and_one);
}

TEST_F(Relay, BothDirectionsAreByteExact)
{
    expect_both_directions_byte_exact(open_relay());
}

TEST_F(RelayOverTls, BothDirectionsAreByteExact)
{
    expect_both_directions_byte_exact(open_relay());
}

TEST_F(Relay, MessageOfOneMebibyteArrivesWholeBeforeTheNext)
{
    auto [browser, server] = open_relay();
    const std::string big = random_bytes(MiB, 2);
    BackgroundSend sender(browser, client_frame(BINARY, big) + client_frame(BINARY, "next"));
    EXPECT_EQ(server.receive_exact(big.size() + 4, 30s), big + "next");
}

TEST_F(Relay, FragmentsAreJoinedAndControlFramesBetweenThemAnswered)
{
    auto [browser, server] = open_relay();
    browser.send(client_frame(BINARY, "frag", false));
    browser.send(client_frame(PING, "between", true));
    browser.send(client_frame(CONTINUATION, "mented", true));
    browser.send(client_frame(PONG, "unasked", true));
    browser.send(client_frame(BINARY, "!"));

    auto pong = read_frame(browser);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, PONG);
    EXPECT_EQ(pong->payload, "between");
    // Neither the Ping's nor the Pong's payload reaches the VNC server.
    EXPECT_EQ(server.receive_exact(11), "fragmented!");
}

TEST_F(Relay, TextAndEmptyBinaryAreDroppedAndTheRelayGoesOn)
{
    auto [browser, server] = open_relay();
    browser.send(client_frame(TEXT, "hello"));
    browser.send(client_frame(BINARY, ""));
    browser.send(client_frame(BINARY, "after"));
    EXPECT_EQ(server.receive_exact(5), "after");

    server.send("still up");
    EXPECT_EQ(receive_binary(browser, 8), "still up");
}

TEST_F(Relay, PingGetsPongWithTheSamePayloadAndNothingReachesTheServer)
{
    auto [browser, server] = open_relay();
    const std::string payload = random_bytes(125, 3);  // the largest a control frame may carry
    browser.send(client_frame(PING, payload));
    auto pong = read_frame(browser);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, PONG);
    EXPECT_TRUE(pong->fin);
    EXPECT_FALSE(pong->masked);
    EXPECT_EQ(pong->payload, payload);

    browser.send(client_frame(BINARY, "x"));
    EXPECT_EQ(server.receive_exact(1), "x");
}

TEST_F(Relay, BrowserCloseOrViolationIsAnsweredWithCloseAndEndsBothSides)
{
    struct Case {
        const char* name;
        std::string bytes;      // what the browser sends
        std::string answer;     // the payload of pelmora's Close
        std::string forwarded;  // what reached the VNC server before the end
    };
    // Beast answers with the browser's code but never repeats the reason:
    // its reply is built from the code alone. A Close without a code gets
    // 1000, Beast's stand-in for "no code". Beast's list of codes that may
    // not be sent ends at 2999, so a code above 4999 counts as valid and is
    // echoed too. A code that may not be sent, or a broken frame, fails the
    // connection with a code of Beast's and no reason text.
    const Case cases[] = {
        {"Close 1000 with a reason", client_frame(CLOSE, close_payload(1000, "bye")), close_payload(1000), ""},
        {"Close 1001 going away", client_frame(CLOSE, close_payload(1001, "tab closed")), close_payload(1001), ""},
        {"Close with a code for applications", client_frame(CLOSE, close_payload(4999)), close_payload(4999), ""},
        {"Close with no code", client_frame(CLOSE, ""), close_payload(1000), ""},
        {"Close above 4999", client_frame(CLOSE, close_payload(5000)), close_payload(5000), ""},
        {"Close below 1000", client_frame(CLOSE, close_payload(999)), close_payload(1002), ""},
        {"Close 1004", client_frame(CLOSE, close_payload(1004)), close_payload(1002), ""},
        {"Close 1005, no code received", client_frame(CLOSE, close_payload(1005, "x")), close_payload(1002), ""},
        {"Close 1006, abnormal closure", client_frame(CLOSE, close_payload(1006)), close_payload(1002), ""},
        {"Close 1015, TLS failure", client_frame(CLOSE, close_payload(1015)), close_payload(1002), ""},
        {"Close 1014", client_frame(CLOSE, close_payload(1014)), close_payload(1002), ""},
        {"Close 1016, first of the reserved range", client_frame(CLOSE, close_payload(1016)), close_payload(1002), ""},
        {"Close 2999, last of the reserved range", client_frame(CLOSE, close_payload(2999)), close_payload(1002), ""},
        {"Close with half a code", client_frame(CLOSE, std::string(1, '\x03')), close_payload(1002), ""},
        {"a frame announcing more than 64 MiB", frame_header(BINARY, true, MESSAGE_LIMIT + 1), close_payload(1009), ""},
        // Frames go on as they arrive, so the first one is already there.
        {"fragments adding up to more than 64 MiB",
         client_frame(BINARY, "A", false) + frame_header(CONTINUATION, true, MESSAGE_LIMIT), close_payload(1009), "A"},
        {"an unmasked frame", client_frame(BINARY, "plain", true, false), close_payload(1002), ""},
        {"a reserved opcode", client_frame(0x3, "?"), close_payload(1002), ""},
        {"a continuation with nothing to continue", client_frame(CONTINUATION, "?"), close_payload(1002), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [browser, server] = open_relay();
        browser.send(c.bytes);
        auto reply = read_frame(browser);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->opcode, CLOSE);
        EXPECT_FALSE(reply->masked);
        EXPECT_EQ(reply->payload, c.answer);
        // Nothing of the closing or broken frame reached the VNC server, and
        // its connection ends without the browser closing its side: a client
        // that stops after its Close but keeps its socket open must not keep
        // the VNC server's connection open.
        EXPECT_EQ(server.receive_exact(c.forwarded.size()), c.forwarded);
        EXPECT_TRUE(server.closed_without_data());
        // The server side of a WebSocket ends the TCP connection first.
        EXPECT_TRUE(browser.closed_without_data());
    }
}

TEST_F(Relay, ServerCloseDeliversEveryByteThenDropsWithoutClose)
{
    auto [browser, server] = open_relay();
    const std::string last_words = random_bytes(20000, 4);
    server.send(last_words);
    close_now(server);

    std::string received;
    while (auto frame = read_frame(browser)) {
        EXPECT_EQ(frame->opcode, BINARY);  // a Close frame here would be one too many
        received += frame->payload;
    }
    EXPECT_EQ(received, last_words);
    EXPECT_TRUE(browser.closed_without_data());
}

// pelmora held still while both ends act, so that it meets the browser's
// frame and the VNC server's end in one wake-up, in the order they came: the
// Ping is answered at once, and the relay's end must still reach the
// direction that answered it, with the browser silent from then on.
TEST_F(Relay, ServerEndThatMeetsAPingInOneWakeUpStillEndsTheRelay)
{
    struct Case {
        const char* name;
        bool ping_first;
        bool reset;
    };
    const Case cases[] = {
        {"a Ping, then the VNC server's end of stream", true, false},
        {"a Ping, then the VNC server's reset", true, true},
        {"the VNC server's end of stream, then a Ping", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [browser, server] = open_relay();
        // Both directions under way and waiting, before pelmora is held.
        browser.send(client_frame(BINARY, "up"));
        EXPECT_EQ(server.receive_exact(2), "up");
        server.send("down");
        EXPECT_EQ(receive_binary(browser, 4), "down");
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(::kill(pelmora->pid, SIGSTOP), 0);
        {
            struct Resume {
                int pid;
                ~Resume() { ::kill(pid, SIGCONT); }
            } resume{pelmora->pid};
            auto server_ends = [&] { c.reset ? reset_now(server) : close_now(server); };
            if (!c.ping_first) server_ends();
            // Loopback delivers at once; the pause only keeps the two apart.
            std::this_thread::sleep_for(20ms);
            browser.send(client_frame(PING, "last"));
            std::this_thread::sleep_for(20ms);
            if (c.ping_first) server_ends();
            std::this_thread::sleep_for(20ms);
        }
        // The Pong may or may not go out before the end; nothing else may.
        std::optional<Frame> frame = read_frame(browser);
        if (frame) {
            EXPECT_EQ(frame->opcode, PONG);
            EXPECT_EQ(frame->payload, "last");
        }
        EXPECT_TRUE(browser.closed_without_data()) << "the relay was not torn down";
    }
}

TEST_F(Relay, TwoRelaysAreIndependent)
{
    auto first = open_relay();
    auto second = open_relay();

    first.browser.send(client_frame(BINARY, "to the first"));
    second.browser.send(client_frame(BINARY, "to the second"));
    EXPECT_EQ(first.server.receive_exact(12), "to the first");
    EXPECT_EQ(second.server.receive_exact(13), "to the second");
    first.server.send("from the first");
    second.server.send("from the second");
    EXPECT_EQ(receive_binary(first.browser, 14), "from the first");
    EXPECT_EQ(receive_binary(second.browser, 15), "from the second");

    close_now(first.browser);
    EXPECT_TRUE(first.server.closed_without_data());

    second.browser.send(client_frame(BINARY, "still"));
    EXPECT_EQ(second.server.receive_exact(5), "still");
    second.server.send("here");
    EXPECT_EQ(receive_binary(second.browser, 4), "here");
}

TEST_F(Relay, FrameAboveSixteenMebibytesIsRelayed)
{
    // Beast has no frame limit of its own: a single frame is bounded by the
    // 64 MiB message limit only.
    auto [browser, server] = open_relay();
    const std::string big = random_bytes(16 * MiB + 1, 5);
    BackgroundSend sender(browser, client_frame(BINARY, big));
    EXPECT_EQ(server.receive_exact(big.size(), 60s), big);
}

TEST_F(Relay, FramesInTheHandshakePacketReachTheServer)
{
    Connection browser(port);
    browser.send(handshake_request() + client_frame(BINARY, "first") + client_frame(PING, "p") +
                 client_frame(BINARY, "second"));
    auto response = read_response(browser);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 101);
    auto server = vnc->accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->receive_exact(11), "firstsecond");
    auto pong = read_frame(browser);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, PONG);
    EXPECT_EQ(pong->payload, "p");
}

TEST_F(Relay, BrowserGoneRightAfterTheHandshakeLeavesNoRelayRunning)
{
    {
        Connection browser(port);
        browser.send(handshake_request());
    }
    // The 101 goes out before pelmora can know the browser has gone, so a
    // relay may start; it must then end at once without sending anything.
    if (auto server = vnc->accept(2s)) {
        EXPECT_TRUE(server->closed_without_data());
    }
    auto response = http_exchange(port, request("GET", "HTTP/1.1", "Host: localhost\r\n"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
}

// ---------------------------------------------------------------------------
// The size of the messages towards the browser: one read of up to 4096 bytes
// each without `relay_chunk_size`; with it, larger while the VNC server sends
// faster than one read takes, never over its value, and one message in flight
// either way.

struct ChunkLane {
    const char* name;
    const char* config;  // after the five keys
    std::size_t most;    // the largest message allowed
};

class RelayChunks : public testing::TestWithParam<ChunkLane> {
protected:
    RelayingPelmora pelmora{{}, GetParam().config};

    void TearDown() override
    {
        EXPECT_EQ(pelmora.process.out().find("连接到"), std::string::npos);
        expect_running(pelmora.process);
    }

    test::Relay open_relay() { return test::open_relay(pelmora.port, pelmora.vnc); }
};

TEST_P(RelayChunks, ServerBurstArrivesInOrderInMessagesNoLargerThanAllowed)
{
    auto [browser, server] = open_relay();
    const std::string burst = random_bytes(10000, 1);
    server.send(burst);

    std::vector<std::size_t> sizes;
    EXPECT_EQ(receive_binary(browser, burst.size(), &sizes), burst);
    for (std::size_t size : sizes) {
        EXPECT_GE(size, 1u);
        EXPECT_LE(size, GetParam().most);
    }
}

TEST_P(RelayChunks, MessagesGrowWithAFastStreamAndShrinkWithSmallWrites)
{
    auto [browser, server] = open_relay();
    const std::size_t most = GetParam().most;
    {
        // Far ahead of the relay: every read finds more waiting than it takes.
        const std::string stream = random_bytes(2 * MiB, 3);
        std::jthread sender([&] {
            try {
                server.send(stream);
            } catch (const std::exception&) {
                // The reader's assertions tell what went wrong.
            }
        });
        std::vector<std::size_t> sizes;
        EXPECT_EQ(receive_binary(browser, stream.size(), &sizes), stream);
        ASSERT_FALSE(sizes.empty());
        EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), most);
    }
    for (std::size_t n : {100u, 1u, 3000u, 100u}) {
        SCOPED_TRACE(n);
        const std::string write = random_bytes(n, static_cast<unsigned>(n));
        server.send(write);
        std::vector<std::size_t> after;
        EXPECT_EQ(receive_binary(browser, n, &after), write);
        EXPECT_EQ(after, std::vector<std::size_t>{n});
    }
}

// A TCP connection's queues as the kernel reports them for every socket
// (/proc/net/tcp), pelmora's own too: bytes written and not yet taken by the
// peer (tx), and received and not yet read (rx).
struct TcpQueues {
    std::uint64_t tx = 0;
    std::uint64_t rx = 0;
    bool operator==(const TcpQueues&) const = default;
};

std::optional<TcpQueues> tcp_queues(std::uint16_t local_port, std::uint16_t remote_port)
{
    FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) return std::nullopt;
    char line[512];
    std::optional<TcpQueues> found;
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned local_address, local, remote_address, remote, state;
        unsigned long tx, rx;
        if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %8lX:%8lX", &local_address, &local, &remote_address, &remote,
                        &state, &tx, &rx) == 7 &&
            local == local_port && remote == remote_port) {
            found = TcpQueues{tx, rx};
        }
    }
    std::fclose(table);
    return found;
}

std::uint16_t port_of(int fd, bool peer)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0) throw std::runtime_error("no socket address");
    return ntohs(address.sin_port);
}

// The bytes on the wire of an unmasked frame with this payload.
std::size_t frame_size(std::size_t payload)
{
    return payload + (payload < 126 ? 2 : payload < 65536 ? 4 : 10);
}

TEST_P(RelayChunks, BrowserThatStopsReadingStopsTheServerWithAtMostOneMessageHeld)
{
    auto [browser, server] = open_relay();
    const Pattern pattern{21};
    // The VNC server sends until nothing more goes for a while: every queue
    // between it and the browser, which reads nothing, is full.
    std::uint64_t sent = 0;
    std::string piece(64 * 1024, '\0');
    for (;;) {
        pattern.fill(sent, piece.data(), piece.size());
        ssize_t n = ::send(server.fd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "send failed: " << errno;
        pollfd p{server.fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 0) break;
        ASSERT_LT(sent, 256 * MiB) << "the VNC server's data never stopped";
    }

    // Where the bytes are: the four sockets' queues, once they stand still.
    const std::uint16_t vnc_port = port_of(server.fd, false), relay_port = port_of(server.fd, true);
    const std::uint16_t web_port = port_of(browser.fd, true), browser_port = port_of(browser.fd, false);
    auto snapshot = [&] {
        return std::array{tcp_queues(vnc_port, relay_port), tcp_queues(relay_port, vnc_port),
                          tcp_queues(web_port, browser_port), tcp_queues(browser_port, web_port)};
    };
    auto queues = snapshot();
    ASSERT_TRUE(eventually([&] {
        std::this_thread::sleep_for(200ms);
        auto again = snapshot();
        bool still = again == queues;
        queues = again;
        return still;
    }));
    for (const auto& q : queues) ASSERT_TRUE(q.has_value()) << "a socket missing from /proc/net/tcp";
    // Taken from the VNC server's connection by pelmora, and the frames it
    // handed to the browser's connection.
    const std::uint64_t taken = sent - queues[0]->tx - queues[1]->rx;
    const std::uint64_t framed = queues[2]->tx + queues[3]->rx;

    // The browser reads it all now: the payload of the first `framed` bytes
    // left pelmora; the rest of what it took is what it held.
    std::uint64_t on_wire = 0, payload_out = 0, received = 0;
    std::size_t mismatch_at = std::string::npos;
    while (received < sent) {
        auto frame = read_frame(browser);
        ASSERT_TRUE(frame) << "only " << received << " of " << sent << " bytes came";
        ASSERT_EQ(frame->opcode, BINARY);
        std::size_t size = frame->payload.size();
        EXPECT_LE(size, GetParam().most);
        if (on_wire < framed) {
            std::uint64_t header = frame_size(size) - size;
            std::uint64_t room = framed - on_wire;
            payload_out += room >= header + size ? size : room > header ? room - header : 0;
        }
        on_wire += frame_size(size);
        if (mismatch_at == std::string::npos) {
            std::size_t at = pattern.first_mismatch(received, frame->payload.data(), size);
            if (at != std::string::npos) mismatch_at = received + at;
        }
        received += size;
    }
    EXPECT_EQ(received, sent);
    EXPECT_EQ(mismatch_at, std::string::npos);
    ASSERT_GE(taken, payload_out);
    EXPECT_LE(taken - payload_out, GetParam().most) << "pelmora held more than one message";
}

INSTANTIATE_TEST_SUITE_P(Lanes, RelayChunks,
                         testing::Values(ChunkLane{"without_the_key", "", 4096},
                                         // Not a power of two: the doubling stops at the value.
                                         ChunkLane{"with_relay_chunk_size_20000", "relay_chunk_size = 20000\n", 20000}),
                         [](const testing::TestParamInfo<ChunkLane>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// keepalive_seconds: an empty Ping towards the browser each time that
// direction has been silent that long, whatever the browser sends or answers,
// and nothing of it at the VNC server; never a Ping without the key or while
// the VNC server keeps the direction busy.

struct KeepaliveLane {
    const char* name;
    const char* config;                       // after the five keys
    std::chrono::milliseconds server_every;   // 0: the VNC server stays silent
    std::chrono::milliseconds browser_every;  // 0: the browser sends nothing
    bool answer_pings;                        // with a Pong, as browsers do
    std::chrono::seconds gap;                 // between Pings; 0: none may come
};

class RelayKeepalive : public testing::TestWithParam<KeepaliveLane> {
protected:
    RelayingPelmora pelmora{{}, GetParam().config};

    void TearDown() override { expect_running(pelmora.process); }
};

TEST_P(RelayKeepalive, PingsOnlyWhenTheBrowsersDirectionIsSilentAndNothingReachesTheServer)
{
    using Clock = std::chrono::steady_clock;
    const KeepaliveLane& lane = GetParam();
    auto [browser, server] = test::open_relay(pelmora.port, pelmora.vnc);
    const auto opened = Clock::now();
    // Three Pings' worth, for a lane that expects them: then it stops at the
    // third; the others watch as long for one that must not come.
    constexpr int PINGS = 3;
    const auto watch = PINGS * (lane.gap.count() != 0 ? lane.gap : std::chrono::seconds(5)) + 1s;
    const auto end = opened + (lane.gap.count() != 0 ? watch + 4s : watch);

    std::vector<Clock::time_point> pings;
    std::string from_server, to_browser, from_browser;
    auto next_server = opened + lane.server_every;
    auto next_browser = opened + lane.browser_every;
    unsigned seed = 100;
    while (Clock::now() < end && !(lane.gap.count() != 0 && pings.size() == std::size_t{PINGS})) {
        auto wake = end;
        if (lane.server_every.count() != 0) wake = std::min(wake, next_server);
        if (lane.browser_every.count() != 0) wake = std::min(wake, next_browser);
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
        if (auto frame = read_frame(browser, std::max(wait, 1ms))) {
            EXPECT_TRUE(frame->fin);
            EXPECT_FALSE(frame->masked);
            if (frame->opcode == PING) {
                pings.push_back(Clock::now());
                EXPECT_EQ(frame->payload, "");
                if (lane.answer_pings) browser.send(client_frame(PONG, frame->payload));
            } else {
                EXPECT_EQ(frame->opcode, BINARY);
                from_server += frame->payload;
            }
        }
        const auto now = Clock::now();
        if (lane.server_every.count() != 0 && now >= next_server) {
            std::string piece = random_bytes(100, seed++);
            server.send(piece);
            to_browser += piece;
            next_server += lane.server_every;
        }
        if (lane.browser_every.count() != 0 && now >= next_browser) {
            std::string piece = random_bytes(50, seed++);
            browser.send(client_frame(BINARY, piece));
            from_browser += piece;
            next_browser += lane.browser_every;
        }
    }

    if (lane.gap.count() == 0) {
        EXPECT_TRUE(pings.empty())
            << pings.size() << " Pings, the first after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(pings.front() - opened).count() << " ms";
    } else {
        ASSERT_EQ(pings.size(), std::size_t{PINGS})
            << "within " << std::chrono::duration_cast<std::chrono::seconds>(end - opened).count() << " s";
        // Measured between Pings as they arrive, so a late wake-up of this
        // reader shifts one spell and shortens the next: a second either
        // way, and still a Ping a second would be caught, or one counted
        // from the browser's messages.
        const auto lowest = lane.gap - 1s, highest = lane.gap + 2s;
        for (std::size_t i = 1; i < pings.size(); ++i) {
            const auto between = pings[i] - pings[i - 1];
            EXPECT_GE(between, lowest) << "Ping " << i + 1;
            EXPECT_LE(between, highest) << "Ping " << i + 1;
        }
    }
    // The VNC server's bytes went through unchanged (the last piece may
    // still be on its way), and it got exactly the browser's: a marker sent
    // last is the next thing it reads.
    while (from_server.size() < to_browser.size()) {
        auto frame = read_frame(browser);
        if (!frame) break;
        if (frame->opcode != PING) from_server += frame->payload;
    }
    EXPECT_TRUE(from_server == to_browser) << from_server.size() << " of " << to_browser.size() << " bytes";
    const std::string marker = "after the pings";
    browser.send(client_frame(BINARY, marker));
    EXPECT_EQ(server.receive_exact(from_browser.size() + marker.size()), from_browser + marker);
    // And the relay still runs towards the browser, Pongs or none.
    const std::string last = random_bytes(300, 7);
    server.send(last);
    std::string got;
    while (got.size() < last.size()) {
        auto frame = read_frame(browser);
        if (!frame) break;
        if (frame->opcode != PING) got += frame->payload;
    }
    EXPECT_TRUE(got == last) << got.size() << " of " << last.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, RelayKeepalive,
    testing::Values(
        KeepaliveLane{"idle_pinged_every_5s", "keepalive_seconds = 5\n", 0ms, 0ms, true, 5s},
        // The browser's messages keep only the other direction busy, and a
        // browser that never answers is not dropped for it.
        KeepaliveLane{"browser_talking_no_pongs_still_pinged", "keepalive_seconds = 5\n", 0ms, 700ms, false, 5s},
        KeepaliveLane{"server_sending_every_second_never_pinged", "keepalive_seconds = 5\n", 1000ms, 0ms, true, 0s},
        KeepaliveLane{"without_the_key_never_pinged", "", 0ms, 0ms, true, 0s}),
    [](const testing::TestParamInfo<KeepaliveLane>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A relay's end while the other side is silent or still busy sending: what
// was on its way to the other side arrives before its end of stream, and a
// busy side is not held for longer than the lingering close allows.

// How long a relay's end may keep a socket open for a peer that goes on
// sending and takes nothing more, and the margin every end must come within
// beyond it.
constexpr auto LINGER_BOUND = 2s;
constexpr auto END_MARGIN = 8s;
// The longest a relay's end keeps a socket open for a peer that still shows
// signs of life.
constexpr auto LINGER_CAP = 30s;
constexpr std::size_t LAST_WORDS = 4 * MiB;

using Clock = std::chrono::steady_clock;

// A read as large as one message of pelmora's.
constexpr std::size_t RELAY_CHUNK = 4096;

// What one side of a relay received until its connection ended: the bytes
// (Binary payloads on the browser's side) checked against the stream the
// other side sent.
struct Received {
    std::uint64_t bytes = 0;
    std::size_t mismatch_at = std::string::npos;  // offset of the first wrong byte
    std::vector<int> other_frames;                // opcodes of frames that are not Binary
    std::string close_payload;                    // of a Close frame, when one came
    std::optional<Clock::time_point> ended_at;    // end of stream or reset; unset: it never ended
    bool cut_short = false;                       // a frame begun and never finished

    void take(const Pattern& pattern, std::string_view data)
    {
        if (mismatch_at == std::string::npos) {
            std::size_t at = pattern.first_mismatch(bytes, data.data(), data.size());
            if (at != std::string::npos) mismatch_at = bytes + at;
        }
        bytes += data.size();
    }
};

// The VNC server's side: raw bytes until the end of stream or a reset, with
// `pause` after each read.
Received receive_raw_until_end(Connection& server, const Pattern& pattern, Clock::time_point deadline,
                               std::chrono::milliseconds pause = 0ms)
{
    Received received;
    std::string buffer(RELAY_CHUNK, '\0');
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        pollfd p{server.fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(server.fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            received.ended_at = Clock::now();
            break;
        }
        received.take(pattern, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return received;
}

// The browser's side: frames until the end of stream, with `pause` after
// each.
Received receive_frames_until_end(Connection& browser, const Pattern& pattern, Clock::time_point deadline,
                                  std::chrono::milliseconds pause = 0ms)
{
    Received received;
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        auto frame = read_frame(browser, 100ms);
        if (!frame) {
            // The end of stream or a reset, behind a frame cut short or not.
            pollfd p{browser.fd, POLLIN, 0};
            char byte;
            if (::poll(&p, 1, 0) > 0 && ::recv(browser.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
                received.ended_at = Clock::now();
                received.cut_short = !browser.pending.empty();
                break;
            }
            continue;
        }
        if (frame->opcode == BINARY) {
            received.take(pattern, frame->payload);
        } else {
            received.other_frames.push_back(frame->opcode);
            if (frame->opcode == CLOSE) received.close_payload = frame->payload;
        }
    }
    return received;
}

// A side that goes on sending until its connection fails, whatever it
// receives (the busiest other side a relay's end can meet): as the browser,
// Binary frames; as the VNC server, raw bytes; both from `pattern`.
struct KeepSending {
    int fd;
    bool as_browser;
    Pattern pattern;
    std::optional<Clock::time_point> failed_at;  // written by the thread, read after join
    std::jthread thread;

    KeepSending(Connection& connection, bool browser, std::uint64_t seed)
        : fd(connection.fd), as_browser(browser), pattern{seed}, thread([this] { run(Clock::now() + 60s); })
    {
    }

    void run(Clock::time_point give_up)
    {
        for (std::uint64_t offset = 0; Clock::now() < give_up; offset += 16384) {
            std::string payload = pattern.bytes(offset, 16384);
            std::string bytes = as_browser ? client_frame(BINARY, payload) : std::move(payload);
            std::string_view rest = bytes;
            while (!rest.empty()) {
                ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    rest.remove_prefix(static_cast<std::size_t>(n));
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    if (Clock::now() >= give_up) return;
                    pollfd p{fd, POLLOUT, 0};
                    ::poll(&p, 1, 100);
                } else {
                    failed_at = Clock::now();
                    return;
                }
            }
        }
    }
};

// The browser's side as a slow reader that moves its pointer (a 6-byte
// Binary message every 100 ms): what it read, as frames.
Received receive_frames_slowly(Connection& browser, const Pattern& pattern, Clock::time_point deadline,
                               std::size_t rate)
{
    SlowRead read = read_slowly(browser, rate, deadline);
    Received received;
    received.ended_at = read.ended_at;
    std::string_view rest = read.bytes;
    while (auto decoded = decode_frame(rest)) {
        if (decoded->frame.opcode == BINARY)
            received.take(pattern, decoded->frame.payload);
        else
            received.other_frames.push_back(decoded->frame.opcode);
        rest.remove_prefix(decoded->size);
    }
    received.cut_short = !rest.empty();
    return received;
}

// The table of the relay's ends, on relays that `open_relay` opens; the
// pelmora across a veth link that some rows need has https on with `tls`.
void expect_end_delivers_every_byte(test::Relay (*open_relay)(), bool tls)
{
    enum class Ending { server_finishes, browser_closes };
    struct Case {
        const char* name;
        Ending ending;
        bool other_side_busy;
        std::chrono::milliseconds pause = 1ms;  // the other side's, after each read: 1 ms is 4 MB/s
        std::size_t last_words = LAST_WORDS;
        std::size_t slow_rate = 0;  // bytes a second the browser reads while it moves its pointer
        bool across_veth = false;
        // The link's rate towards the browser, across a veth link: the
        // browser reads as fast as the link lets it and moves its pointer.
        std::optional<LinkRate> link{};
    };
    const Case cases[] = {
        {"the VNC server sends 4 MiB and its end of stream, the browser is silent", Ending::server_finishes, false},
        {"the VNC server sends 4 MiB and its end of stream, the browser goes on sending", Ending::server_finishes,
         true},
        // Its last bytes take the browser longer than the lingering close's
        // limit to take in: it is waited for while it takes them.
        {"the VNC server sends 4 MiB and its end of stream, the browser goes on sending and reads at 1.3 MB/s",
         Ending::server_finishes, true, 3ms},
        {"the browser sends 4 MiB and Close, the VNC server is silent", Ending::browser_closes, false},
        {"the browser sends 4 MiB and Close, the VNC server goes on sending", Ending::browser_closes, true},
        // A browser that reads a few KB/s while its pointer moves: its window
        // stays shut for seconds at a time (silly-window avoidance), and what
        // it sends is all that shows it is still there. Its last words are
        // more than its receive buffer holds, and take it 10 to 20 s.
        {"the VNC server sends 160 KB and its end of stream, the browser moves its pointer and reads at 8 KB/s",
         Ending::server_finishes, false, 0ms, 160'000, 8'000},
        {"the VNC server sends 240 KB and its end of stream, the browser moves its pointer and reads at 16 KB/s",
         Ending::server_finishes, false, 0ms, 240'000, 16'000},
        {"the VNC server sends 320 KB and its end of stream, the browser moves its pointer and reads at 32 KB/s",
         Ending::server_finishes, false, 0ms, 320'000, 32'000},
        {"the VNC server sends 480 KB and its end of stream, the browser moves its pointer and reads at 48 KB/s",
         Ending::server_finishes, false, 0ms, 480'000, 48'000},
        {"across a veth link at MTU 1500: the VNC server sends 240 KB and its end of stream, the browser moves its "
         "pointer and reads at 16 KB/s",
         Ending::server_finishes, false, 0ms, 240'000, 16'000, true},
        // A slow link that drops what overflows it: pelmora's system backs
        // off its retransmissions, and no acknowledgement comes for seconds
        // while the browser reads all it gets and goes on sending.
        {"across a veth link at 32 kbit/s that drops what overflows it: the VNC server sends 80 KB and its end of "
         "stream, the browser moves its pointer",
         Ending::server_finishes, false, 0ms, 80'000, 0, true, KBIT_32},
        {"across a veth link at 64 kbit/s that drops what overflows it: the VNC server sends 160 KB and its end of "
         "stream, the browser moves its pointer",
         Ending::server_finishes, false, 0ms, 160'000, 0, true, KBIT_64},
    };
    auto run = [](const Case& c, test::Relay relay) {
        SCOPED_TRACE(c.name);
        auto& [browser, server] = relay;
        const bool server_finishes = c.ending == Ending::server_finishes;
        const Pattern last_words{11}, chatter{12};
        // The side that ends the relay, and the other one.
        Connection& finisher = server_finishes ? server : browser;
        Connection& other = server_finishes ? browser : server;

        std::optional<KeepSending> busy;
        if (c.other_side_busy) busy.emplace(other, /*as_browser=*/server_finishes, chatter.seed);
        // Each pointer move the next 6 bytes of `chatter`: as many as come
        // before the VNC server's end (however long its own send takes) reach
        // it, and must arrive as one stream, in order.
        std::optional<Chatter> pointer;
        if (c.slow_rate != 0) {
            pointer.emplace(browser,
                            [chatter](std::uint64_t n) { return client_frame(BINARY, chatter.bytes(6 * n, 6)); });
        }
        if (c.link) {
            pointer.emplace(browser,
                            [chatter](std::uint64_t n) { return client_frame(BINARY, chatter.bytes(10 * n, 10)); });
        }

        const auto deadline = Clock::now() + 60s;
        Clock::time_point finished_at;
        std::jthread finish([&] {
            std::string data = last_words.bytes(0, c.last_words);
            if (server_finishes) {
                server.send(data);
                server.shutdown_send();
            } else {
                browser.send(client_frame(BINARY, data) + client_frame(CLOSE, close_payload(1000)));
            }
            finished_at = Clock::now();
        });
        // The other side takes the last words in at its own pace, as one
        // across a real network does: much of them then still waits in
        // pelmora's socket when the relay ends.
        Received at_other;
        std::jthread other_reader([&] {
            at_other = c.slow_rate != 0  ? receive_frames_slowly(browser, last_words, deadline, c.slow_rate)
                       : server_finishes ? receive_frames_until_end(browser, last_words, deadline, c.pause)
                                         : receive_raw_until_end(server, last_words, deadline, c.pause);
        });
        // The finishing side reads only once it has finished, as a peer busy
        // with its own sending does: the busy side's bytes pile up in front of
        // pelmora meanwhile.
        finish.join();
        Received at_finisher = server_finishes ? receive_raw_until_end(finisher, chatter, deadline)
                                               : receive_frames_until_end(finisher, chatter, deadline);
        other_reader.join();
        if (busy) busy->thread.join();
        if (pointer) pointer->join();

        // Every byte of the last words, in order, then the end of stream; the
        // browser sees no Close frame when the VNC server ended the relay.
        EXPECT_EQ(at_other.bytes, c.last_words);
        EXPECT_EQ(at_other.mismatch_at, std::string::npos);
        EXPECT_EQ(at_other.other_frames, std::vector<int>{});
        EXPECT_FALSE(at_other.cut_short);
        // What the busy side sent meanwhile arrived in order as far as it went.
        EXPECT_EQ(at_finisher.mismatch_at, std::string::npos);
        if (!server_finishes) {
            EXPECT_EQ(at_finisher.other_frames, std::vector<int>{CLOSE});
            EXPECT_EQ(at_finisher.close_payload, close_payload(1000));
        }
        // Both connections end, a busy side's too, however long it sends:
        // within the bound once the other side has read what it was sent.
        // A reader paced by the clock (a slow rate) has read it by then; one
        // that pauses between reads takes as long as the machine lets it
        // (a sanitized build under load halves its pace), and pelmora
        // rightly waits while it reads, so its bound runs from the end of
        // stream that came right behind its last byte.
        const auto reading = std::chrono::milliseconds(c.slow_rate == 0 ? 0 : c.last_words * 1000 / c.slow_rate);
        const Clock::time_point taken_in =
            c.slow_rate != 0 ? finished_at + reading : at_other.ended_at.value_or(finished_at);
        // Across a link that drops what overflows it, the last segments, our
        // end of stream and the resets that answer what the browser still
        // sends each wait for retransmissions seconds apart: there every end
        // comes within the lingering close's cap of the last words.
        const auto bound = c.link ? LINGER_CAP + END_MARGIN : LINGER_BOUND + END_MARGIN;
        const Clock::time_point from = c.link ? finished_at : std::max(taken_in, finished_at);
        auto within_bound = [&](const std::optional<Clock::time_point>& end) { return end && *end - from <= bound; };
        EXPECT_TRUE(within_bound(at_other.ended_at)) << "the other side's connection did not end in time";
        EXPECT_TRUE(within_bound(at_finisher.ended_at)) << "the finishing side's connection did not end in time";
        if (busy) {
            EXPECT_TRUE(within_bound(busy->failed_at)) << "pelmora went on taking the busy side's bytes";
        }
        if (pointer) {
            EXPECT_TRUE(within_bound(pointer->failed_at)) << "pelmora went on taking the pointer moves";
        }
    };
    // One after another, but the slow readers and slow links, which mostly
    // wait, side by side.
    AcrossVethLinks across{.https = tls};
    std::vector<std::jthread> slow_readers;
    for (const Case& c : cases) {
        PelmoraAcrossVeth* far = c.across_veth ? across_veth_for(across, c.name, c.link) : nullptr;
        if (c.across_veth && !far) continue;
        test::Relay relay = far ? far->open_relay() : open_relay();
        if (c.slow_rate == 0 && !c.link)
            run(c, std::move(relay));
        else
            slow_readers.emplace_back([&run, &c, relay = std::move(relay)]() mutable { run(c, std::move(relay)); });
    }
    slow_readers.clear();
}

TEST_F(Relay, EndDeliversEveryByteWhetherTheOtherSideIsSilentOrBusy)
{
    expect_end_delivers_every_byte(&Relay::open_relay, false);
}

TEST_F(RelayOverTls, EndDeliversEveryByteWhetherTheOtherSideIsSilentOrBusy)
{
    expect_end_delivers_every_byte(&RelayOverTls::open_relay, true);
}

// A browser behind a slow link that drops what overflows it, which stops
// reading and goes on moving its pointer: its window shuts, and what it sends
// would keep it waited for without end; pelmora still lets it go within the
// lingering close's cap of the relay's end.
void expect_a_reader_that_stopped_let_go_within_the_cap(bool tls)
{
    AcrossVethLinks links{.https = tls};
    PelmoraAcrossVeth* far = across_veth_for(links, "a browser behind 32 kbit/s that stops reading", KBIT_32);
    if (!far) return;
    auto [browser, server] = far->open_relay();
    const Pattern last_words{13}, chatter{14};
    Chatter pointer(browser, client_frame(BINARY, chatter.bytes(0, 10)));
    // More than the browser's receive buffer takes: some of it is still on
    // its way when the relay ends.
    server.send(last_words.bytes(0, 96'000));
    server.shutdown_send();
    // The relay's end shuts the VNC server's connection at once.
    Received at_server = receive_raw_until_end(server, chatter, Clock::now() + 60s);
    pointer.join();
    ASSERT_TRUE(at_server.ended_at) << "the relay did not end";
    EXPECT_EQ(at_server.mismatch_at, std::string::npos);
    EXPECT_TRUE(pointer.failed_at && *pointer.failed_at - *at_server.ended_at <= LINGER_CAP + END_MARGIN)
        << "pelmora went on taking the pointer moves of a browser that reads nothing";
}

TEST_F(Relay, BrowserThatStoppedReadingBehindASlowLossyLinkIsLetGoWithinTheCap)
{
    expect_a_reader_that_stopped_let_go_within_the_cap(false);
}

TEST_F(RelayOverTls, BrowserThatStoppedReadingBehindASlowLossyLinkIsLetGoWithinTheCap)
{
    expect_a_reader_that_stopped_let_go_within_the_cap(true);
}

// ---------------------------------------------------------------------------

TEST(RelayBeforeConnect, BytesSentWhileTheServerIsUnreachableArriveInOrder)
{
    // With a full accept queue the kernel drops the relay's SYN, so its
    // connect waits for a retransmission while the browser is already sending.
    FakeVncServer vnc;
    ASSERT_EQ(::listen(vnc.listen_fd, 0), 0);
    std::optional<Connection> queue_filler(std::in_place, vnc.port);

    TempDir dir;
    std::uint16_t port = free_port();
    dir.write("config.toml", config_text(port, vnc.address()));
    Process pelmora = start_serving(dir.path, port);

    // Bytes are no hang-up: neither those that come after the 101 nor those
    // the HTTP layer read together with the handshake.
    const std::string big = random_bytes(200000, 6);
    const std::string frames = client_frame(BINARY, "early ") + client_frame(TEXT, "dropped") +
                               client_frame(BINARY, big) + client_frame(BINARY, " late");
    for (bool in_handshake_packet : {false, true}) {
        SCOPED_TRACE(in_handshake_packet ? "in the handshake's packet" : "after the 101");
        Connection browser = in_handshake_packet ? Connection(port) : open_websocket(port);
        if (in_handshake_packet) {
            browser.send(handshake_request() + frames);
            auto response = read_response(browser);
            ASSERT_TRUE(response);
            ASSERT_EQ(response->status, 101);
        } else {
            browser.send(frames);
        }
        // Time for the relay to see the bytes while its connect waits.
        std::this_thread::sleep_for(300ms);

        auto filler = vnc.accept();
        ASSERT_TRUE(filler);
        pollfd p{vnc.listen_fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 0), 0) << "the relay was connected before the browser sent";

        auto server = vnc.accept(10s);
        ASSERT_TRUE(server);
        EXPECT_EQ(server->receive_exact(6 + big.size() + 5, 10s), "early " + big + " late");
        // The queue full again for the next case.
        queue_filler.emplace(vnc.port);
    }
}

TEST(WebSocketHostRefusal, OneLineAMinuteForEachNameInTheBannersLanguage)
{
    // A name the relay does not take, as a user meets it: the page loads and
    // cannot connect. The console says which name it was and the line that
    // admits it; a refused Origin is another site's page, and says nothing.
    struct Case {
        const char* language;
        std::string first_line, second_line;
    };
    const std::string configured = "allowed_hosts = [\"vnc.example.org\", ";
    const Case cases[] = {
        {"en",
         "WebSocket refused for the host name mypc.fritz.box; to allow it, put this line in config.toml: " +
             configured + "\"mypc.fritz.box\"]\n",
         "WebSocket refused for the host name desk.example; to allow it, put this line in config.toml: " + configured +
             "\"desk.example\"]\n"},
        {"zh",
         "已拒绝主机名 mypc.fritz.box 的 WebSocket 连接; 如需允许, 请在 config.toml 中写入: " + configured +
             "\"mypc.fritz.box\"]\n",
         "已拒绝主机名 desk.example 的 WebSocket 连接; 如需允许, 请在 config.toml 中写入: " + configured +
             "\"desk.example\"]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        TempDir dir;
        const std::uint16_t port = free_port();
        dir.write("config.toml", config_text(port, "127.0.0.1:5900", false, "", c.language) +
                                     "allowed_hosts = [\"vnc.example.org\"]\n");
        Process pelmora = start_serving(dir.path, port);
        const std::string four_lines = pelmora.out();
        const std::string p = ":" + std::to_string(port);
        const std::pair<std::string, std::string> refused[] = {
            {"mypc.fritz.box" + p, "Origin: http://mypc.fritz.box" + p + "\r\n"},
            {"MyPC.Fritz.Box." + p, ""},  // the same name again: no second line
            {"other.example" + p, "Origin: http://evil.example\r\n"},
            {"desk.example" + p, ""},
        };
        for (const auto& [host, origin] : refused) {
            Connection connection(port);
            connection.send("GET /websockify HTTP/1.1\r\nHost: " + host +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                            origin + "\r\n");
            auto response = read_response(connection);
            ASSERT_TRUE(response.has_value());
            EXPECT_EQ(response->status, 403) << host;
        }
        const std::string expected = four_lines + c.first_line + c.second_line;
        EXPECT_TRUE(eventually([&] { return pelmora.out() == expected; })) << pelmora.out();
        std::this_thread::sleep_for(200ms);  // a line more would be there by now
        EXPECT_EQ(pelmora.out(), expected);
        EXPECT_EQ(pelmora.err(), "");
    }
}

TEST(RelayConnectFailure, PrintsOneLineAndDropsTheWebSocketWithoutClose)
{
    const std::string refused = "127.0.0.1:" + std::to_string(free_port());
    struct Case {
        std::string target;
        std::string reason;  // empty: the resolver's own text
    };
    const Case cases[] = {
        {refused, "Connection refused (os error 111)"},
        {"localhost", "invalid socket address"},
        {"localhost:70000", "invalid port value"},
        {"nonexistent.invalid:5900", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        TempDir dir;
        std::uint16_t port = free_port();
        dir.write("config.toml", config_text(port, c.target));
        Process pelmora = start_serving(dir.path, port);

        Connection browser = open_websocket(port);
        // A lookup may wait for the name servers' time limits.
        EXPECT_TRUE(browser.closed_without_data(60s));

        const std::string prefix = "连接到 VNC Server " + c.target + " 失败: ";
        ASSERT_TRUE(eventually(
            [&] { return pelmora.out().ends_with("\n") && pelmora.out().find(prefix) != std::string::npos; }));
        std::string out = pelmora.out();
        std::string line = out.substr(out.find(prefix));
        if (!c.reason.empty()) {
            EXPECT_EQ(line, prefix + c.reason + "\n");
        } else {
            EXPECT_GT(line.size(), prefix.size() + 1);
            EXPECT_EQ(line.find('\n'), line.size() - 1);
        }

        // The web service carries on.
        auto response = http_exchange(port, request("GET", "HTTP/1.1", "Host: localhost\r\n"));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400);
        EXPECT_EQ(pelmora.out(), out) << "a second attempt or line";
    }
}

// ---------------------------------------------------------------------------
// Targets that are not a plain IPv4 address.

// Whether a TCP connection to [::1]:port is refused right now.
bool refused_on_ipv6_loopback(std::uint16_t port)
{
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

// Every byte value, and a stretch of random bytes larger than one chunk, in
// each direction.
void expect_bytes_both_ways(test::Relay& relay)
{
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    bytes += random_bytes(3 * 4096 + 17, 29);
    relay.browser.send(client_frame(BINARY, bytes));
    EXPECT_EQ(relay.server.receive_exact(bytes.size()), bytes);
    relay.server.send(bytes);
    EXPECT_EQ(receive_binary(relay.browser, bytes.size()), bytes);
}

// vnc_server_addr for a fake VNC server, given by literal or by name.
enum class TargetBy { literal, name };

std::string target_for(const FakeVncServer& vnc, TargetBy by)
{
    return by == TargetBy::name ? "localhost:" + std::to_string(vnc.port) : vnc.address();
}

TEST(RelayTarget, EveryByteGoesBothWaysWhateverTheTargetIsGivenAs)
{
    struct Case {
        const char* name;
        Loopback server_on;
        TargetBy by;
    };
    const Case cases[] = {
        {"an IPv4 literal", Loopback::v4, TargetBy::literal},
        {"an IPv6 literal in brackets", Loopback::v6, TargetBy::literal},
        {"a name (localhost)", Loopback::v4, TargetBy::name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVncServer vnc(0, c.server_on);
        TempDir dir;
        std::uint16_t port = free_port();
        if (c.server_on == Loopback::v6) {
            ASSERT_EQ(vnc.address(), "[::1]:" + std::to_string(vnc.port));
        }
        dir.write("config.toml", config_text(port, target_for(vnc, c.by)));
        Process pelmora = start_serving(dir.path, port);
        test::Relay relay = open_relay(port, vnc);
        expect_bytes_both_ways(relay);
        EXPECT_EQ(pelmora.out().find("连接到"), std::string::npos) << pelmora.out();
    }
}

TEST(RelayTarget, NameWhoseFirstAddressRefusesFallsBackToTheNext)
{
    // This machine's /etc/hosts gives localhost as 127.0.0.1 alone, as many
    // do; others list ::1 first. pelmora is started in a mount namespace of
    // its own where a hosts file of the test's gives localhost both, ::1
    // first, while the VNC server listens on 127.0.0.1 only: the attempt on
    // ::1 is refused and the one on 127.0.0.1 must follow.
    TempDir dir;
    dir.write("hosts", "::1 localhost\n127.0.0.1 localhost\n");
    auto in_own_hosts = with_own_system_files(dir, {{"hosts", "/etc/hosts"}});
    if (!in_own_hosts) GTEST_SKIP() << "needs root and a mount namespace of its own";
    FakeVncServer vnc;  // 127.0.0.1 only
    ASSERT_TRUE(refused_on_ipv6_loopback(vnc.port)) << "something listens on [::1]:" << vnc.port;

    std::uint16_t port = free_port();
    dir.write("config.toml", config_text(port, target_for(vnc, TargetBy::name)));
    ASSERT_EQ(std::system(("unshare --mount sh -c 'mount --bind " + (dir.path / "hosts").string() +
                           " /etc/hosts && getent ahosts localhost' | head -1 | grep -q '^::1 '")
                              .c_str()),
              0)
        << "the test's hosts file does not put ::1 first";

    Process pelmora = start_serving(dir.path, port, {}, *in_own_hosts);
    test::Relay relay = open_relay(port, vnc);
    expect_bytes_both_ways(relay);
    EXPECT_EQ(pelmora.out().find("连接到"), std::string::npos) << "the refusal on ::1 was told: " << pelmora.out();
}

// Browsers that leave, each in its own way, while their relay is still
// waiting to reach the VNC server: each one's relay must let go of its sockets
// within 2 s, whatever holds up the connect. `held`: the TCP sockets a waiting
// relay holds.
void expect_leavers_leave_nothing_open(Process& pelmora, std::uint16_t port, std::size_t held)
{
    ASSERT_TRUE(http_exchange(port, "GET /defaults.json HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    settled_descriptors(pelmora.pid);
    const std::size_t before = open_tcp_sockets(pelmora.pid);

    const std::string frame = client_frame(BINARY, "RFB 003.008\n");
    struct Case {
        const char* name;
        std::string handshake;
        std::string then_sent;  // after the 101, before it leaves
        bool reset;
    };
    const Case cases[] = {
        {"closes its side", handshake_request(), "", false},
        {"resets the connection", handshake_request(), "", true},
        {"sends a frame, then resets", handshake_request(), frame, true},
        {"sends a frame with the handshake, then resets", handshake_request() + frame, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection browser = open_websocket(port, c.handshake);
        if (!c.then_sent.empty()) browser.send(c.then_sent);
        ASSERT_TRUE(eventually([&] { return open_tcp_sockets(pelmora.pid) >= before + held; }))
            << "no relay is waiting for its connect";
        std::this_thread::sleep_for(200ms);  // the relay has seen what was sent
        if (c.reset) {
            reset_now(browser);
        } else {
            close_now(browser);
        }
        EXPECT_TRUE(eventually([&] { return open_tcp_sockets(pelmora.pid) == before; }, 2s))
            << open_tcp_sockets(pelmora.pid) << " TCP sockets open, " << before << " before";
    }
    // A browser that left is no connect failure.
    EXPECT_EQ(pelmora.out().find("连接到"), std::string::npos) << pelmora.out();
    EXPECT_FALSE(pelmora.wait(0ms).has_value()) << "pelmora ended";
}

TEST(RelayBeforeConnect, BrowserThatLeavesWhileTheConnectIsPendingLeavesNothingOpen)
{
    // A full accept queue drops the relay's SYN, and the queue stays full:
    // the connect would wait for the system's SYN retries, about two minutes.
    RelayingPelmora pelmora;
    FakeVncServer& vnc = pelmora.vnc;
    ASSERT_EQ(::listen(vnc.listen_fd, 0), 0);
    Connection queue_filler(vnc.port);
    // The relay holds the browser's socket and its own, still connecting.
    expect_leavers_leave_nothing_open(pelmora.process, pelmora.port, 2);
    pollfd p{vnc.listen_fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1) << "the queue was not full";
}

TEST(RelayBeforeConnect, BrowserThatLeavesWhileTheNameIsLookedUpLeavesNothingOpen)
{
    // pelmora's resolv.conf names a server that never answers, and its
    // resolver waits 5 s for it: each relay's lookup outlasts its browser.
    TempDir dir;
    HeldNameServer name_server;
    dir.write("resolv.conf", "nameserver " + name_server.address + "\noptions timeout:5 attempts:1\n");
    auto in_own_resolv_conf = with_own_system_files(dir, {{"resolv.conf", "/etc/resolv.conf"}});
    if (!in_own_resolv_conf) GTEST_SKIP() << "needs root and a mount namespace of its own";
    FakeVncServer vnc;
    std::uint16_t port = free_port();
    // A fully qualified name: no search domain adds lookups of its own.
    dir.write("config.toml", config_text(port, "vnc.slow-lookup.test.:" + std::to_string(vnc.port)));
    Process pelmora = start_serving(dir.path, port, {}, *in_own_resolv_conf);
    const std::size_t idle = settled_descriptors(pelmora.pid);

    // While the name is looked up the relay holds the browser's socket only.
    expect_leavers_leave_nothing_open(pelmora, port, 1);
    EXPECT_FALSE(vnc.accept(0ms)) << "the name was found";
    // The lookups end on their own, their results dropped, and take the
    // resolver's sockets with them.
    EXPECT_TRUE(eventually([&] { return open_descriptors(pelmora.pid) == idle; }, 10s))
        << open_descriptors(pelmora.pid) << " descriptors open, " << idle << " when idle";
    EXPECT_FALSE(pelmora.wait(0ms).has_value()) << "pelmora ended once the lookups were done";
    EXPECT_EQ(pelmora.out().find("连接到"), std::string::npos) << pelmora.out();
}

TEST(RelayBeforeConnect, RelaysThatWantTheNameAtOnceShareOneLookupAndThoseThatLeftHoldNoPlace)
{
    // pelmora's resolv.conf names a server of the test's that holds its
    // answers until the test lets it go. 100 browsers open a relay and leave
    // while their name is looked up; one more comes after them. Each used to
    // make a lookup of its own, queued on the lookup pool: with a resolver
    // that answers after 2 s, the last one waited 19 s.
    TempDir dir;
    HeldNameServer name_server;
    dir.write("resolv.conf", "nameserver " + name_server.address + "\noptions timeout:30 attempts:1\n");
    auto in_own_resolv_conf = with_own_system_files(dir, {{"resolv.conf", "/etc/resolv.conf"}});
    if (!in_own_resolv_conf) GTEST_SKIP() << "needs root and a mount namespace of its own";
    FakeVncServer vnc;
    std::uint16_t port = free_port();
    dir.write("config.toml", config_text(port, "vnc.held-lookup.test.:" + std::to_string(vnc.port)));
    Process pelmora = start_serving(dir.path, port, {}, *in_own_resolv_conf);
    ASSERT_TRUE(http_exchange(port, "GET /defaults.json HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    settled_descriptors(pelmora.pid);
    const std::size_t before = open_tcp_sockets(pelmora.pid);

    {
        std::vector<Connection> leaving;
        for (int i = 0; i < 100; ++i) leaving.push_back(open_websocket(port));
        ASSERT_TRUE(eventually([&] { return name_server.lookups() >= 1; })) << "no lookup reached the name server";
        for (std::size_t i = 0; i < leaving.size(); ++i) {
            if (i % 2)
                reset_now(leaving[i]);
            else
                close_now(leaving[i]);
        }
    }
    ASSERT_TRUE(eventually([&] { return open_tcp_sockets(pelmora.pid) == before; }))
        << "the relays of the browsers that left still hold their sockets";

    // The next relay joins the lookup still in flight, and is on its way as
    // soon as it is answered.
    Connection browser = open_websocket(port);
    ASSERT_TRUE(eventually([&] { return open_tcp_sockets(pelmora.pid) == before + 1; }));
    name_server.answer();
    auto server = vnc.accept(10s);
    ASSERT_TRUE(server) << "the relay did not reach the VNC server";
    EXPECT_EQ(name_server.most_waiting(), 1u) << "lookups of the same name in flight side by side";
    EXPECT_EQ(name_server.lookups(), 1u) << "the browsers that left had lookups of their own";
    test::Relay relay{std::move(browser), std::move(*server)};
    expect_bytes_both_ways(relay);

    // Answers are not kept: a relay that comes once the lookup has ended asks again.
    test::Relay later = open_relay(port, vnc);
    expect_bytes_both_ways(later);
    EXPECT_EQ(name_server.lookups(), 2u);
    EXPECT_EQ(pelmora.out().find("连接到"), std::string::npos) << pelmora.out();
}

// Where a browser leaves: part of the way through its handshake request,
// right after the 101, after its first message, or with that message in the
// handshake's packet; by closing or by a reset.
enum class LeavesAt { mid_request, after_101, after_message, message_with_request };

TEST(RelayTarget, BrowsersThatLeaveAtAnyPointOfTheHandshakeLeaveItServing)
{
    // A browser reload drops the page's WebSocket while its relay is still
    // being set up: looking up the name, connecting, or just connected.
    for (TargetBy by : {TargetBy::literal, TargetBy::name}) {
        SCOPED_TRACE(by == TargetBy::name ? "target by name" : "target by literal");
        FakeVncServer vnc;
        TempDir dir;
        std::uint16_t port = free_port();
        dir.write("config.toml", config_text(port, target_for(vnc, by)));
        Process pelmora = start_serving(dir.path, port);
        ASSERT_TRUE(http_exchange(port, "GET /defaults.json HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        const std::size_t idle = settled_descriptors(pelmora.pid);

        // The VNC server takes each connection and hangs up at once.
        std::jthread server([&vnc](std::stop_token stop) {
            while (!stop.stop_requested()) (void)vnc.accept(50ms);
        });
        std::mt19937 random(2026);
        const std::string request = handshake_request();
        const std::string message = client_frame(BINARY, "RFB 003.008\n");
        std::size_t served = 0;
        for (int i = 0; i < 2000 && !pelmora.wait(0ms); ++i) {
            auto at = static_cast<LeavesAt>(random() % 4);
            Connection browser = [&] {
                if (at != LeavesAt::mid_request) {
                    return open_websocket(port, at == LeavesAt::message_with_request ? request + message : request);
                }
                Connection partway(port);
                partway.send(request.substr(0, random() % request.size()));
                return partway;
            }();
            if (at == LeavesAt::after_message) browser.send(message);
            if (random() % 2) {
                reset_now(browser);
            } else {
                close_now(browser);
            }
            ++served;
        }
        server.request_stop();
        EXPECT_EQ(served, 2000u);
        EXPECT_FALSE(pelmora.wait(0ms).has_value())
            << "pelmora ended after " << served << " browsers: " << pelmora.err();
        EXPECT_TRUE(eventually([&] { return open_descriptors(pelmora.pid) == idle; }, 10s))
            << open_descriptors(pelmora.pid) << " descriptors open, " << idle << " when idle";
        EXPECT_EQ(pelmora.out().find("连接到"), std::string::npos) << pelmora.out();
        EXPECT_EQ(pelmora.err(), "");
    }
}

}  // namespace
}  // namespace pelmora::test
