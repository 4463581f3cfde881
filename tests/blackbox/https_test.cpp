// https = true from the outside: both schemes on one port, what TLS offers
// and refuses, plain http from another machine sent to https, the Origin
// rule over TLS, and certificate files that cannot be used.
#include "harness.hpp"
#include "netns.hpp"
#include "tls_client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <openssl/ssl.h>

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;

std::string https_config(std::uint16_t port, std::string_view extra = "")
{
    return config_text(port, "127.0.0.1:5900") + "https = true\n" + std::string(extra);
}

std::string get(std::string_view target, std::string_view host)
{
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

class Https : public ::testing::Test {
protected:
    static inline std::unique_ptr<TempDir> dir;
    static inline std::unique_ptr<Process> pelmora;
    static inline std::uint16_t port = 0;

    static void SetUpTestSuite()
    {
        dir = std::make_unique<TempDir>();
        port = free_port();
        dir->write("config.toml", https_config(port));
        pelmora = std::make_unique<Process>(start_serving(dir->path, port));
    }
    static void TearDownTestSuite()
    {
        pelmora.reset();
        dir.reset();
    }
    void TearDown() override
    {
        if (auto status = pelmora->wait(std::chrono::milliseconds(0))) {
            ADD_FAILURE() << "pelmora ended with " << *status << "; stderr: " << pelmora->err();
        }
    }
    std::string host() const { return "localhost:" + std::to_string(port); }
};

TEST_F(Https, BothSchemesAreServedOnTheSamePort)
{
    auto plain = http_exchange(port, get("/", host()));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);

    TlsOpened opened = open_tls(port);
    ASSERT_TRUE(opened.connection) << opened.error;
    // Browsers offer h2 first; the answer is the one protocol spoken here.
    EXPECT_EQ(opened.alpn, "http/1.1");
    Connection& tls = *opened.connection;
    for (int turn = 0; turn < 2; ++turn) {  // the connection stays open between requests
        tls.send(get("/", host()));
        auto answer = read_response(tls);
        ASSERT_TRUE(answer) << "turn " << turn;
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, plain->body);
    }
    // And plain again after it.
    auto again = http_exchange(port, get("/", host()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_NE(pelmora->out().find("HTTPS from other devices: https://"), std::string::npos) << pelmora->out();
}

TEST_F(Https, OldProtocolVersionsAndOtherApplicationProtocolsAreRefused)
{
    struct {
        const char* name;
        TlsClientOptions options;
        bool accepted;
    } cases[] = {
        {"TLS 1.0", {.min_version = TLS1_VERSION, .max_version = TLS1_VERSION}, false},
        {"TLS 1.1", {.min_version = TLS1_1_VERSION, .max_version = TLS1_1_VERSION}, false},
        {"h2 only", {.alpn = {"h2"}}, false},
        {"TLS 1.2", {.min_version = TLS1_2_VERSION, .max_version = TLS1_2_VERSION}, true},
        {"TLS 1.3, no ALPN, no SNI", {.min_version = TLS1_3_VERSION, .alpn = {}, .server_name = ""}, true},
        {"SNI of a name the certificate does not hold", {.server_name = "elsewhere.example"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsOpened opened = open_tls(port, c.options);
        EXPECT_EQ(opened.connection.has_value(), c.accepted) << opened.error;
        if (!opened.connection) continue;
        opened.connection->send(get("/", host()));
        auto answer = read_response(*opened.connection);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
    }
    // A failed handshake leaves no word on the console.
    EXPECT_EQ(pelmora->err(), "");
}

TEST_F(Https, OriginOverTlsMustBeHttpsAndAPortLeftOutIs443)
{
    const std::string p = std::to_string(port);
    struct {
        const char* name;
        std::string host, origin;
        int status;
    } cases[] = {
        {"https page of this host", "localhost:" + p, "https://localhost:" + p, 101},
        {"http page of the same host and port", "localhost:" + p, "http://localhost:" + p, 403},
        {"no port on either side", "localhost", "https://localhost", 101},
        {"443 written on one side", "localhost:443", "https://localhost", 101},
        {"no port in Host, another in Origin", "localhost", "https://localhost:" + p, 403},
        {"80 is not https's", "localhost", "https://localhost:80", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection tls = tls_connection(port);
        tls.send("GET /websockify HTTP/1.1\r\nHost: " + c.host +
                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " +
                 c.origin + "\r\n\r\n");
        auto answer = read_response(tls);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(answer->body, "Origin not allowed");
        }
    }
}

// ---------------------------------------------------------------------------
// From another machine: pelmora at the far end of a veth link of the test's
// own, its clients at the near end (198.18.0.1, no loopback address) or
// beside it on 127.0.0.1.

TEST(HttpsFromAnotherMachine, PlainHttpIsSentToHttpsAndItsHandshakeRefused)
{
    VethLink link;
    if (!link.problem.empty()) GTEST_SKIP() << link.problem;
    TempDir dir;
    const std::uint16_t port = 6080;  // the far namespace is the test's own: the port is free there
    dir.write("config.toml", https_config(port));
    std::optional<Process> pelmora;
    {
        InNetns there(link.far_ns);
        pelmora.emplace(start_serving(dir.path, port));
    }
    const std::string far = link.far_address + ":6080";

    const std::string handshake = "GET /websockify HTTP/1.1\r\nHost: " + far +
                                  "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    auto ask = [&](bool tls, const std::string& request) {
        return exchange_from_near_end(link, port, tls, request);
    };

    // From the other machine, in clear: the page moves to https, same host,
    // same port (both schemes share it), same target.
    auto page = ask(false, get("/app/ui.js?x=1&y=%2F", far));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 307);
    EXPECT_EQ(page->header("location"), "https://" + far + "/app/ui.js?x=1&y=%2F");
    auto absolute = ask(false, get("http://" + far + "/vnc.html", "ignored"));
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->header("location"), "https://" + far + "/vnc.html");
    auto socket = ask(false, handshake + "Origin: http://" + far + "\r\n\r\n");
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->status, 403);
    EXPECT_NE(socket->body.find("https://"), std::string::npos) << socket->body;

    // The same over TLS is served.
    auto page_over_tls = ask(true, get("/", far));
    ASSERT_TRUE(page_over_tls);
    EXPECT_EQ(page_over_tls->status, 200);
    auto socket_over_tls = ask(true, handshake + "Origin: https://" + far + "\r\n\r\n");
    ASSERT_TRUE(socket_over_tls);
    EXPECT_EQ(socket_over_tls->status, 101);

    // From that machine itself, plain http is served as ever.
    std::optional<Connection> local;
    {
        InNetns there(link.far_ns);
        local.emplace(connect_to("127.0.0.1", port));
    }
    local->send(get("/", "localhost:6080"));
    auto local_page = read_response(*local);
    ASSERT_TRUE(local_page);
    EXPECT_EQ(local_page->status, 200);
}

// ---------------------------------------------------------------------------
// Certificate files that cannot be used end the program before it listens.

TEST(HttpsStartup, UnusableCertificateOrKeyFilesEndTheProgramWithTheReason)
{
    // A pair that works, to take apart.
    TempDir made;
    const std::uint16_t made_port = free_port();
    made.write("config.toml", https_config(made_port));
    { Process first = start_serving(made.path, made_port); }
    const std::string certificate = made.read("pelmora-tls.crt");
    const std::string key = made.read("pelmora-tls.key");
    TempDir other;
    const std::uint16_t other_port = free_port();
    other.write("config.toml", https_config(other_port));
    { Process second = start_serving(other.path, other_port); }
    const std::string other_key = other.read("pelmora-tls.key");

    struct {
        const char* name;
        std::string certificate, key;  // "": the file is not there
        fs::perms key_mode;
        std::string reason;
    } cases[] = {
        {"certificate missing", "", key, fs::perms::owner_read | fs::perms::owner_write, "mine.crt"},
        {"certificate not PEM", "not a certificate\n", key, fs::perms::owner_read | fs::perms::owner_write,
         "mine.crt"},
        {"key not PEM", certificate, "not a key\n", fs::perms::owner_read | fs::perms::owner_write, "mine.key"},
        {"key of another certificate", certificate, other_key, fs::perms::owner_read | fs::perms::owner_write,
         "is not the key of the certificate"},
        {"key others can read", certificate, key,
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
         "can be read by other users"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::uint16_t port = free_port();
        dir.write("config.toml",
                  https_config(port, "tls_certificate = \"mine.crt\"\ntls_private_key = \"mine.key\"\n"));
        if (!c.certificate.empty()) dir.write("mine.crt", c.certificate);
        dir.write("mine.key", c.key);
        fs::permissions(dir.path / "mine.key", c.key_mode);
        Process pelmora = start_pelmora(dir.path);
        EXPECT_EQ(pelmora.wait(), 101);
        EXPECT_NE(pelmora.err().find("TLS certificate unusable: "), std::string::npos) << pelmora.err();
        EXPECT_NE(pelmora.err().find(c.reason), std::string::npos) << pelmora.err();
        EXPECT_EQ(pelmora.out(), "");  // nothing printed, nothing listened on
    }
    // And a good pair of the user's own is served with.
    TempDir dir;
    const std::uint16_t port = free_port();
    dir.write("config.toml", https_config(port, "tls_certificate = \"mine.crt\"\ntls_private_key = \"mine.key\"\n"));
    dir.write("mine.crt", certificate);
    dir.write("mine.key", key);
    fs::permissions(dir.path / "mine.key", fs::perms::owner_read | fs::perms::owner_write);
    Process pelmora = start_serving(dir.path, port);
    EXPECT_TRUE(open_tls(port).connection);
    EXPECT_FALSE(fs::exists(dir.path / "pelmora-tls.crt"));
}

}  // namespace
}  // namespace pelmora::test
