// https = true from the outside: both schemes on one port, what TLS offers
// and refuses, plain http from another machine sent to https, the Origin
// rule over TLS, and certificate files that cannot be used.
#include "harness.hpp"
#include "tls_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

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
// From another machine: pelmora in a network namespace of the test's own,
// where 198.18.0.1 and .2 are addresses of its own, not loopback ones; the
// test connects from inside it, from .2 or from 127.0.0.1.

struct OwnNetwork {
    std::string name = "pelmora-https-" + std::to_string(::getpid());
    bool made = false;
    TempDir bin;

    OwnNetwork()
    {
        const std::string ip = "/usr/sbin/ip ";
        const std::string in = ip + "-n " + name + " ";
        made = std::system((ip + "netns add " + name + " && " + in + "link set lo up && " + in +
                            "link add lan0 type veth peer name lan1 && " + in + "addr add 198.18.0.1/24 dev lan0 && " +
                            in + "addr add 198.18.0.2/24 dev lan1 && " + in + "link set lan0 up && " + in +
                            "link set lan1 up")
                               .c_str()) == 0;
        bin.write("pelmora-there", "#!/bin/sh\nexec /usr/sbin/ip netns exec " + name + " '" +
                                       pelmora_executable().string() + "'\n");
        fs::permissions(bin.path / "pelmora-there", fs::perms::owner_all);
    }
    ~OwnNetwork() { (void)std::system(("/usr/sbin/ip netns del " + name + " 2>/dev/null").c_str()); }
    OwnNetwork(const OwnNetwork&) = delete;
    OwnNetwork& operator=(const OwnNetwork&) = delete;

    // A connection from `from` to `to`:`port` inside the namespace; the
    // socket, made by a thread that entered it, stays there.
    std::optional<Connection> connect(const char* from, const char* to, std::uint16_t port) const
    {
        int connected = -1;
        std::thread([&] {
            int ns = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0) return;
            bool entered = ::setns(ns, CLONE_NEWNET) == 0;
            ::close(ns);
            if (!entered) return;
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in local{}, remote{};
            local.sin_family = remote.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::inet_pton(AF_INET, to, &remote.sin_addr);
            remote.sin_port = htons(port);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
                connected = fd;
            } else {
                ::close(fd);
            }
        }).join();
        if (connected < 0) return std::nullopt;
        return Connection::adopt(connected);
    }
};

TEST(HttpsFromAnotherMachine, PlainHttpIsSentToHttpsAndItsHandshakeRefused)
{
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/ip")) {
        GTEST_SKIP() << "needs root and ip for a network namespace of the test's own";
    }
    OwnNetwork lan;
    if (!lan.made) GTEST_SKIP() << "no network namespace could be made here";
    TempDir dir;
    const std::uint16_t port = 6080;  // the namespace is the test's own: the port is free there
    dir.write("config.toml", https_config(port));
    Process pelmora = start_pelmora(dir.path, {}, Stdout::file, lan.bin.path / "pelmora-there");
    ASSERT_TRUE(eventually([&] { return lan.connect("127.0.0.1", "127.0.0.1", port) || pelmora.wait(0ms); }))
        << pelmora.err();
    ASSERT_FALSE(pelmora.wait(0ms).has_value()) << pelmora.err();

    const std::string handshake = "GET /websockify HTTP/1.1\r\nHost: 198.18.0.1:6080\r\nConnection: Upgrade\r\n"
                                  "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    auto ask = [&](const char* from, bool tls, const std::string& request) -> std::optional<HttpResponse> {
        auto tcp = lan.connect(from, "198.18.0.1", port);
        if (!tcp) return std::nullopt;
        std::optional<Connection> connection;
        if (tls) {
            TlsOpened opened = start_tls(std::move(*tcp));
            if (!opened.connection) return std::nullopt;
            connection.emplace(std::move(*opened.connection));
        } else {
            connection.emplace(std::move(*tcp));
        }
        connection->send(request);
        return read_response(*connection);
    };

    // From the other machine, in clear: the page moves to https, same host,
    // same port (both schemes share it), same target.
    auto page = ask("198.18.0.2", false, get("/app/ui.js?x=1&y=%2F", "198.18.0.1:6080"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 308);
    EXPECT_EQ(page->header("location"), "https://198.18.0.1:6080/app/ui.js?x=1&y=%2F");
    auto absolute = ask("198.18.0.2", false, get("http://198.18.0.1:6080/vnc.html", "ignored"));
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->header("location"), "https://198.18.0.1:6080/vnc.html");
    auto socket = ask("198.18.0.2", false, handshake + "Origin: http://198.18.0.1:6080\r\n\r\n");
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->status, 403);
    EXPECT_NE(socket->body.find("https://"), std::string::npos) << socket->body;

    // The same over TLS is served.
    auto page_over_tls = ask("198.18.0.2", true, get("/", "198.18.0.1:6080"));
    ASSERT_TRUE(page_over_tls);
    EXPECT_EQ(page_over_tls->status, 200);
    auto socket_over_tls = ask("198.18.0.2", true, handshake + "Origin: https://198.18.0.1:6080\r\n\r\n");
    ASSERT_TRUE(socket_over_tls);
    EXPECT_EQ(socket_over_tls->status, 101);

    // From this machine itself, plain http is served as ever.
    auto local = lan.connect("127.0.0.1", "127.0.0.1", port);
    ASSERT_TRUE(local);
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
