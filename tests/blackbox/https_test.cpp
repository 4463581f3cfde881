// https = true from the outside: both schemes on one port, what TLS offers
// and refuses, plain http from another machine sent to https, the Origin
// rule over TLS, certificate files that cannot be used, and certificates
// made anew or read again while relays run.
#include "harness.hpp"
#include "netns.hpp"
#include "tls_client.hpp"
#include "tls_test_material.hpp"
#include "websocket_frames.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;

std::string fingerprint_of_pem(const std::string& pem)
{
    auto certificates = pem_certificates(pem);
    return certificates.empty() ? std::string() : hex_sha256(der_of(certificates.front().get()));
}

std::size_t count_of(const std::string& text, std::string_view what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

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
    // The far namespace is the test's own: its ports are free, 80 among them.
    for (const std::uint16_t port : {std::uint16_t{6080}, std::uint16_t{80}}) {
        SCOPED_TRACE(port);
        TempDir dir;
        dir.write("config.toml", https_config(port));
        std::optional<Process> pelmora;
        {
            InNetns there(link.far_ns);
            pelmora.emplace(start_serving(dir.path, port));
        }
        const std::string far = link.far_address + ":" + std::to_string(port);
        const std::string handshake = "GET /websockify HTTP/1.1\r\nHost: " + far +
                                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        auto ask = [&](bool tls, const std::string& request) {
            return exchange_from_near_end(link, port, tls, request);
        };

        // From the other machine, in clear: the page moves to https, same
        // host, same port (both schemes share it), same target, by a
        // redirect no browser keeps: the user may turn https off again.
        struct {
            const char* name;
            std::string request;
            std::string location;
        } redirects[] = {
            {"Host with the port", get("/app/ui.js?x=1&y=%2F", far), "https://" + far + "/app/ui.js?x=1&y=%2F"},
            // As a browser sends it for port 80: the port is the one it came to, not 443.
            {"Host without a port", get("/vnc.html", link.far_address), "https://" + far + "/vnc.html"},
            {"absolute form", get("http://" + far + "/vnc.html", "ignored"), "https://" + far + "/vnc.html"},
        };
        for (const auto& r : redirects) {
            SCOPED_TRACE(r.name);
            auto page = ask(false, r.request);
            ASSERT_TRUE(page);
            EXPECT_EQ(page->status, 307);
            EXPECT_EQ(page->header("location"), r.location);
            EXPECT_EQ(page->header("cache-control"), "no-store");
            EXPECT_EQ(page->count("strict-transport-security"), 0u);
        }
        auto socket = ask(false, handshake + "Origin: http://" + far + "\r\n\r\n");
        ASSERT_TRUE(socket);
        EXPECT_EQ(socket->status, 403);
        EXPECT_NE(socket->body.find("https://"), std::string::npos) << socket->body;

        // The authority, for a device to fetch before it trusts anything:
        // over either scheme; its key never.
        for (bool tls : {false, true}) {
            SCOPED_TRACE(tls ? "authority over TLS" : "authority in clear");
            auto authority = ask(tls, get("/pelmora-ca.crt", far));
            ASSERT_TRUE(authority);
            EXPECT_EQ(authority->status, 200);
            EXPECT_EQ(authority->header("content-type"), "application/x-x509-ca-cert");
            EXPECT_EQ(authority->body, dir.read("pelmora-ca.crt"));
            auto key = ask(tls, get("/pelmora-ca.key", far));
            ASSERT_TRUE(key);
            EXPECT_EQ(key->status, tls ? 404 : 307);
        }

        // The same over TLS is served.
        auto page_over_tls = ask(true, get("/", far));
        ASSERT_TRUE(page_over_tls);
        EXPECT_EQ(page_over_tls->status, 200);
        EXPECT_EQ(page_over_tls->count("strict-transport-security"), 0u);
        auto socket_over_tls = ask(true, handshake + "Origin: https://" + far + "\r\n\r\n");
        ASSERT_TRUE(socket_over_tls);
        EXPECT_EQ(socket_over_tls->status, 101);

        // From that machine itself, plain http is served as ever.
        std::optional<Connection> local;
        {
            InNetns there(link.far_ns);
            local.emplace(connect_to("127.0.0.1", port));
        }
        local->send(get("/", "localhost:" + std::to_string(port)));
        auto local_page = read_response(*local);
        ASSERT_TRUE(local_page);
        EXPECT_EQ(local_page->status, 200);
    }
}

TEST(HttpsBanner, NoLineForOtherDevicesWhenOnlyThisMachineCanReachIt)
{
    struct {
        const char* listen;  // "": the key left out
        bool line;
    } cases[] = {{"", true}, {"127.0.0.1", false}, {"0.0.0.0", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen);
        TempDir dir;
        const std::uint16_t port = free_port();
        dir.write("config.toml",
                  https_config(port, *c.listen ? "listen_address = \"" + std::string(c.listen) + "\"\n" : ""));
        Process pelmora = start_serving(dir.path, port);
        const std::string out = pelmora.out();
        EXPECT_EQ(out.find("HTTPS from other devices: "), c.line ? out.find("HTTPS") : std::string::npos) << out;
        if (!c.line) continue;
        // What a device trusts once, by the fingerprint it can compare.
        auto authority = pem_certificates(dir.read("pelmora-ca.crt"));
        ASSERT_EQ(authority.size(), 1u);
        EXPECT_NE(out.find("each device trusts pelmora-ca.crt once (authority SHA-256 " +
                           hex_sha256(der_of(authority.front().get())) + ")"),
                  std::string::npos)
            << out;
    }
}

// ---------------------------------------------------------------------------
// Certificate files that cannot be used end the program before it listens.

TEST(HttpsStartup, UnusableCertificateOrKeyFilesEndTheProgramWithTheReason)
{
    // A pair that works, to take apart.
    TempDir made;
    const std::uint16_t made_port = free_port();
    made.write("config.toml", https_config(made_port));
    {
        Process first = start_serving(made.path, made_port);
    }
    const std::string certificate = made.read("pelmora-tls.crt");
    const std::string key = made.read("pelmora-tls.key");
    TempDir other;
    const std::uint16_t other_port = free_port();
    other.write("config.toml", https_config(other_port));
    {
        Process second = start_serving(other.path, other_port);
    }
    const std::string other_key = other.read("pelmora-tls.key");

    struct {
        const char* name;
        std::string certificate, key;  // "": the file is not there
        fs::perms key_mode;
        std::string reason;
    } cases[] = {
        {"certificate missing", "", key, fs::perms::owner_read | fs::perms::owner_write, "mine.crt"},
        {"certificate not PEM", "not a certificate\n", key, fs::perms::owner_read | fs::perms::owner_write, "mine.crt"},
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

TEST(HttpsStartup, AFolderOfTheVersionBeforeGetsAnAuthorityWithOneLine)
{
    TempDir dir;
    const std::uint16_t port = free_port();
    dir.write("config.toml", https_config(port));
    const PemPair old = rsa_self_signed(2048);
    dir.write("pelmora-tls.crt", old.certificate);
    dir.write("pelmora-tls.key", old.key);
    fs::permissions(dir.path / "pelmora-tls.key", fs::perms::owner_read | fs::perms::owner_write);
    const std::string config = dir.read("config.toml");
    {
        Process pelmora = start_serving(dir.path, port);
        const std::string line =
            "pelmora-tls.crt is now signed by pelmora-ca.crt, an authority of this pelmora's "
            "own: each device must trust pelmora-ca.crt once";
        EXPECT_EQ(count_of(pelmora.out(), line), 1u) << pelmora.out();
        auto authority = pem_certificates(dir.read("pelmora-ca.crt"));
        auto served = pem_certificates(open_tls(port).certificate_pem);
        ASSERT_EQ(authority.size(), 1u);
        ASSERT_EQ(served.size(), 1u);
        EXPECT_EQ(X509_check_issued(authority.front().get(), served.front().get()), X509_V_OK);
    }
    EXPECT_EQ(dir.read("config.toml"), config);
    // The next start has nothing to say of it.
    Process again = start_serving(dir.path, port);
    EXPECT_EQ(again.out().find("now signed by"), std::string::npos) << again.out();
}

// ---------------------------------------------------------------------------
// While running: the build that looks at its certificate every second, with
// a clock the test moves ahead and a line per look in a file of the test's.

struct LookingPelmora {
    TempDir dir;
    FakeVncServer vnc;
    std::uint16_t port = free_port();
    std::optional<Process> running;

    explicit LookingPelmora(std::string_view extra_config = "", const std::function<void(TempDir&)>& prepare = {})
    {
        dir.write("config.toml", config_text(port, vnc.address()) + "https = true\n" + std::string(extra_config));
        dir.write("days-ahead", "0\n");
        if (prepare) prepare(dir);
        running.emplace(start_serving(dir.path, port,
                                      {{"PELMORA_TEST_DAYS_AHEAD_FILE", (dir.path / "days-ahead").string()},
                                       {"PELMORA_TEST_LOOKS_FILE", (dir.path / "looks").string()}},
                                      PELMORA_QUICK_TLS_LOOK_EXECUTABLE));
    }
    Process& process() { return *running; }
    std::size_t looks() const { return fs::exists(dir.path / "looks") ? count_of(dir.read("looks"), "look\n") : 0; }
    // Until two more looks have begun: the one under way when asked has ended.
    bool one_more_look()
    {
        const std::size_t now = looks();
        return eventually([&] { return looks() >= now + 2; }, 10s);
    }
    std::string served_fingerprint()
    {
        TlsOpened opened = open_tls(port);
        return fingerprint_of_pem(opened.certificate_pem);
    }
};

void expect_relay_carries(Relay& relay, std::string_view label)
{
    SCOPED_TRACE(label);
    relay.browser.send(client_frame(BINARY, std::string(label)));
    EXPECT_EQ(relay.server.receive_exact(label.size()), label);
    relay.server.send(std::string(label) + "!");
    auto frame = read_frame(relay.browser);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, std::string(label) + "!");
}

TEST(HttpsWhileRunning, OurCertificateMadeAnewGoesToNewConnectionsWhileARelayCarriesOn)
{
    LookingPelmora pelmora;
    const std::string authority = pelmora.dir.read("pelmora-ca.crt");
    const std::string before = pelmora.served_fingerprint();
    ASSERT_EQ(before, fingerprint_of_pem(pelmora.dir.read("pelmora-tls.crt")));
    Relay relay = open_tls_relay(pelmora.port, pelmora.vnc);
    expect_relay_carries(relay, "before");
    Connection kept_alive = tls_connection(pelmora.port);

    // 380 days on: the 397-day certificate is within 30 days of its end.
    pelmora.dir.write("days-ahead", "380\n");
    const std::string_view remade = "Certificate pelmora-tls.crt made anew (it was near its end)";
    ASSERT_TRUE(eventually([&] { return pelmora.process().out().find(remade) != std::string::npos; }, 10s))
        << pelmora.process().out();

    // The relay opened before carries on, both ways, and so does the
    // keep-alive connection.
    expect_relay_carries(relay, "after");
    kept_alive.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto page = read_response(kept_alive);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    // A new connection meets the new certificate, from the same authority.
    const std::string after = pelmora.served_fingerprint();
    EXPECT_NE(after, before);
    EXPECT_EQ(after, fingerprint_of_pem(pelmora.dir.read("pelmora-tls.crt")));
    auto issuer = pem_certificates(authority);
    auto served = pem_certificates(pelmora.dir.read("pelmora-tls.crt"));
    ASSERT_EQ(issuer.size(), 1u);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(X509_check_issued(issuer.front().get(), served.front().get()), X509_V_OK);
    EXPECT_EQ(pelmora.dir.read("pelmora-ca.crt"), authority);

    // Said once: the looks after it find nothing to do.
    ASSERT_TRUE(pelmora.one_more_look());
    EXPECT_EQ(count_of(pelmora.process().out(), "made anew"), 1u) << pelmora.process().out();
    expect_relay_carries(relay, "later");
    EXPECT_EQ(pelmora.process().err(), "");
}

TEST(HttpsWhileRunning, OwnFilesReplacedGoToNewConnectionsAndABrokenReplacementKeepsTheOld)
{
    // As an ACME client keeps them: live/ a link to the latest folder,
    // switched in one rename, so that no look sees half a pair.
    const PemPair first = rsa_self_signed(2048);
    const PemPair second = rsa_self_signed(2048);
    auto put_pair = [](TempDir& dir, const std::string& folder, const PemPair& pair, std::string_view key) {
        fs::create_directory(dir.path / folder);
        dir.write(folder + "/mine.crt", pair.certificate);
        dir.write(folder + "/mine.key", key);
        fs::permissions(dir.path / folder / "mine.key", fs::perms::owner_read | fs::perms::owner_write);
        fs::create_directory_symlink(folder, dir.path / "live.new");
        fs::rename(dir.path / "live.new", dir.path / "live");
    };
    LookingPelmora pelmora("tls_certificate = \"live/mine.crt\"\ntls_private_key = \"live/mine.key\"\n",
                           [&](TempDir& dir) { put_pair(dir, "v1", first, first.key); });
    EXPECT_EQ(pelmora.served_fingerprint(), fingerprint_of_pem(first.certificate));
    Relay relay = open_tls_relay(pelmora.port, pelmora.vnc);

    put_pair(pelmora.dir, "v2", second, second.key);
    ASSERT_TRUE(eventually(
        [&] {
            return pelmora.process().out().find("Certificate live/mine.crt changed and was read again") !=
                   std::string::npos;
        },
        10s))
        << pelmora.process().out();
    EXPECT_EQ(pelmora.served_fingerprint(), fingerprint_of_pem(second.certificate));
    expect_relay_carries(relay, "after the first change");

    // A key that is not the certificate's: the second pair stays in
    // service, and the looks after say so no more.
    put_pair(pelmora.dir, "v3", first, second.key);
    ASSERT_TRUE(eventually(
        [&] {
            return pelmora.process().out().find("The changed certificate cannot be used, the previous one stays") !=
                   std::string::npos;
        },
        10s))
        << pelmora.process().out();
    ASSERT_TRUE(pelmora.one_more_look());
    EXPECT_EQ(count_of(pelmora.process().out(), "cannot be used"), 1u) << pelmora.process().out();
    EXPECT_EQ(pelmora.served_fingerprint(), fingerprint_of_pem(second.certificate));
    expect_relay_carries(relay, "after the broken change");
    EXPECT_FALSE(pelmora.process().wait(0ms));

    // The test's certificates end within the hour: said at start and at
    // each look, as it would be from 14 days before.
    EXPECT_NE(pelmora.process().out().find("Certificate live/mine.crt expires on "), std::string::npos);
}

}  // namespace
}  // namespace pelmora::test
