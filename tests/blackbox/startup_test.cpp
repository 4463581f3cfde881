// Start-up as a user meets it: the folder, the console, the exit status.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "netns.hpp"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;

const std::string ENGLISH_LINES_FOR_DEFAULTS =
    "=== pelmora: Web VNC Relayer ===\n"
    "Web service started at: http://localhost:6080\n"
    "Target VNC address: 127.0.0.1:5900\n"
    "Config file loaded: config.toml\n";

std::string four_lines(bool chinese, std::uint16_t port, std::string_view target)
{
    std::string p = std::to_string(port);
    std::string t(target);
    if (chinese) {
        return "=== pelmora: 网页版 VNC 中继器 ===\nWeb 服务启动于: http://localhost:" + p + "\n目标 VNC 地址: " + t +
               "\n配置文件已生成/加载: config.toml\n";
    }
    return "=== pelmora: Web VNC Relayer ===\nWeb service started at: http://localhost:" + p +
           "\nTarget VNC address: " + t + "\nConfig file loaded: config.toml\n";
}

// An xdg-open first on PATH that records its arguments and where its
// standard streams point, instead of opening a browser. Like a browser, it
// asks for the page at once: the status line it got goes to "fetched".
struct FakeOpener {
    TempDir bin;
    fs::path record = bin.path / "opened";
    fs::path fetched_record = bin.path / "fetched";
    fs::path sockets_record = bin.path / "sockets";        // how many sockets it was handed
    fs::path file_limit_record = bin.path / "file-limit";  // its soft open-file limit

    FakeOpener()
    {
        bin.write("xdg-open",
                  "#!/bin/bash\n"
                  "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
                  "sockets=$(for f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -c '^socket:')\n"
                  "printf '%s\\n' \"$sockets\" > '" +
                      sockets_record.string() +
                      "'\n"
                      "ulimit -Sn > '" +
                      file_limit_record.string() +
                      "'\n"
                      "printf '%s\\n' \"$#\" \"$1\" \"$in\" \"$out\" \"$err\" > '" +
                      record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() +
                      "'\n"
                      "port=${1#http://localhost:}; port=${port%%/*}\n"
                      "status=refused\n"
                      "if exec 3<>/dev/tcp/127.0.0.1/$port; then\n"
                      "  printf 'GET /index.html HTTP/1.0\\r\\n\\r\\n' >&3; IFS= read -r -t 5 status <&3\n"
                      "fi 2>/dev/null\n"
                      "printf '%s' \"${status%$'\\r'}\" > '" +
                      fetched_record.string() +
                      ".tmp'\n"
                      "mv '" +
                      fetched_record.string() + ".tmp' '" + fetched_record.string() + "'\n");
        fs::permissions(bin.path / "xdg-open", fs::perms::owner_all);
    }
    Environment path() const { return {{"PATH", bin.path.string() + ":/usr/bin:/bin"}}; }
    bool ran() const { return fs::exists(record); }
    std::string recorded() const { return bin.read("opened"); }
    bool fetched() const { return fs::exists(fetched_record); }
    std::string fetched_status() const { return bin.read("fetched"); }
};

// Language variables all cleared, then the given ones set.
Environment locale(Environment set, const Environment& base)
{
    Environment env = base;
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) env[name] = "";
    for (auto& [name, value] : set) env[name] = value;
    return env;
}

TEST(StartupFirstRun, CreatesConfigInTheSystemLanguage)
{
    struct {
        Environment variables;
        const char* language;
    } cases[] = {
        {{{"LANG", "zh_CN.UTF-8"}}, "zh"},
        {{{"LANG", "en_US.UTF-8"}}, "en"},
        {{}, "en"},
        {{{"LANG", "C"}}, "en"},
        {{{"LANGUAGE", "zh_TW:en"}, {"LANG", "en_US.UTF-8"}}, "zh"},
        {{{"LANGUAGE", "fr:zh_CN"}, {"LANG", "zh_CN.UTF-8"}}, "en"},
        {{{"LC_ALL", "zh_HK.UTF-8"}, {"LANG", "en_GB.UTF-8"}}, "zh"},
        {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, "en"},
    };
    FakeOpener opener;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        TempDir dir;
        Process pelmora = start_pelmora(dir.path, locale(c.variables, opener.path()));
        std::string expected_config =
            "web_port = 6080\nvnc_server_addr = \"127.0.0.1:5900\"\n"
            "auto_open_browser = true\nvnc_password = \"\"\nlanguage = \"" +
            std::string(c.language) + "\"\n";
        const std::string expected_out = four_lines(std::string(c.language) == "zh", 6080, "127.0.0.1:5900");
        eventually([&] { return pelmora.out().size() >= expected_out.size(); });
        EXPECT_EQ(pelmora.out(), expected_out);
        EXPECT_EQ(dir.read("config.toml"), expected_config);
        EXPECT_EQ(expected_config.size(), 110u);
    }
}

TEST(StartupConsole, ChineseOnlyForExactlyZh)
{
    struct {
        const char* language;
        bool chinese;
    } cases[] = {{"zh", true},   {"en", false}, {"ZH", false}, {"zh-CN", false},
                 {"zh ", false}, {"", false},   {"fr", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        TempDir dir;
        std::uint16_t port = free_port();
        dir.write("config.toml", config_text(port, "any text at all: 1", false, "", c.language));
        Process pelmora = start_serving(dir.path, port);
        EXPECT_EQ(pelmora.out(), four_lines(c.chinese, port, "any text at all: 1"));
        EXPECT_EQ(pelmora.err(), "");
        EXPECT_FALSE(pelmora.wait(0ms).has_value()) << "still serving";
    }
}

struct Fatal {
    const char* name;
    std::string config;        // written as config.toml unless `prepare` says otherwise
    const char* prepare;       // "dir": config.toml is a directory; "dangling": a link to nowhere
    std::string report_start;  // what stderr starts with
};

class StartupFatal : public testing::TestWithParam<Fatal> {};

TEST_P(StartupFatal, ReportsAndExits101LeavingTheFileAlone)
{
    const Fatal& c = GetParam();
    TempDir dir;
    std::string prepare = c.prepare ? c.prepare : "";
    if (prepare == "dir")
        fs::create_directory(dir.path / "config.toml");
    else if (prepare == "dangling")
        fs::create_symlink(dir.path / "missing" / "config.toml", dir.path / "config.toml");
    else
        dir.write("config.toml", c.config);

    Process pelmora = start_pelmora(dir.path, {{"PATH", "/nonexistent"}});
    ASSERT_EQ(pelmora.wait(10s), 101);
    EXPECT_EQ(pelmora.out(), "");
    std::string report = pelmora.err();
    EXPECT_TRUE(report.starts_with(c.report_start)) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    if (prepare.empty()) {
        EXPECT_EQ(dir.read("config.toml"), c.config);
    }
    if (prepare == "dangling") {
        EXPECT_FALSE(fs::exists(dir.path / "missing"));
    }
}

const std::string GOOD = config_text(6080, "127.0.0.1:5900");

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFatal,
    testing::Values(
        Fatal{"directory", "", "dir", "Failed to read config: Is a directory (os error 21)"},
        Fatal{"invalid_utf8", "web_port = 6080\nvnc_password = \"\xFF\"\n", nullptr, "Failed to read config: "},
        Fatal{"empty", "", nullptr, "Config format error: missing key `web_port`"},
        Fatal{"missing_language", GOOD.substr(0, GOOD.find("language")), nullptr,
              "Config format error: missing key `language`"},
        Fatal{"port_out_of_range", "web_port = 70000\n" + GOOD.substr(GOOD.find('\n') + 1), nullptr,
              "Config format error: `web_port` must be an integer from 0 to 65535, found 70000"},
        Fatal{"port_as_string", "web_port = \"6080\"\n" + GOOD.substr(GOOD.find('\n') + 1), nullptr,
              "Config format error: `web_port` must be"},
        Fatal{"syntax", "web_port = = 1\n", nullptr, "Config format error: "},
        Fatal{"duplicate_key", GOOD + "language = \"zh\"\n", nullptr, "Config format error: "},
        Fatal{"listen_address_host_name", GOOD + "listen_address = \"localhost\"\n", nullptr,
              "Config format error: `listen_address` must be an IP address such as \"127.0.0.1\" or \"::1\""},
        Fatal{"listen_address_with_port", GOOD + "listen_address = \"127.0.0.1:6080\"\n", nullptr,
              "Config format error: `listen_address` must be an IP address"},
        Fatal{"listen_address_integer", GOOD + "listen_address = 0\n", nullptr,
              "Config format error: `listen_address` must be an IP address in a string, found an integer"},
        Fatal{"relay_chunk_size_too_large", GOOD + "relay_chunk_size = 1048576\n", nullptr,
              "Config format error: `relay_chunk_size` must be an integer from 4096 to 65536, found 1048576"},
        Fatal{"keepalive_seconds_too_short", GOOD + "keepalive_seconds = 1\n", nullptr,
              "Config format error: `keepalive_seconds` must be 0 (off) or an integer from 5 to 3600, found 1"},
        Fatal{"cannot_create", "", "dangling", "Failed to create config: No such file or directory (os error 2)"}),
    [](const testing::TestParamInfo<Fatal>& info) { return std::string(info.param.name); });

TEST(StartupFatalLate, PortInUseAfterTheFourLinesAndNoBrowserOpened)
{
    // The start address carries the password: a browser sent to a port that
    // another program holds would hand it to that program. Browsers try the
    // start address's localhost as ::1 first, so a program that holds the
    // port on [::1] alone would get it just the same.
    for (Loopback squatter_on : {Loopback::v4, Loopback::v6}) {
        SCOPED_TRACE(squatter_on == Loopback::v4 ? "a second pelmora" : "a listener on [::1] only");
        FakeOpener opener;
        TempDir first_dir, second_dir;
        std::uint16_t port = free_port();
        first_dir.write("config.toml", config_text(port, "127.0.0.1:5900"));
        second_dir.write("config.toml", config_text(port, "127.0.0.1:5900", true, "secret"));
        std::optional<Process> first;
        std::optional<FakeVncServer> squatter;
        if (squatter_on == Loopback::v4)
            first.emplace(start_serving(first_dir.path, port));
        else
            squatter.emplace(port, Loopback::v6);
        Process second = start_pelmora(second_dir.path, opener.path());
        ASSERT_EQ(second.wait(10s), 101);
        EXPECT_EQ(second.out(), four_lines(false, port, "127.0.0.1:5900"));
        EXPECT_EQ(second.err(), std::string(squatter_on == Loopback::v4 ? "Failed to listen on 0.0.0.0:"
                                                                        : "Failed to listen on [::1]:") +
                                    std::to_string(port) + ": Address already in use (os error 98)\n");
        if (first) {
            EXPECT_FALSE(first->wait(0ms).has_value());
        }
        std::this_thread::sleep_for(200ms);  // an opener started at the end would have written by now
        EXPECT_FALSE(opener.ran());
    }
}

TEST(StartupFatalLate, ListenAddressThisMachineDoesNotHave)
{
    // Addresses kept for documentation: no machine has them; and a
    // link-local one, which needs what config.toml cannot give.
    struct {
        const char* address;
        std::string report_start;
    } cases[] = {
        {"192.0.2.1",
         "Failed to listen on 192.0.2.1:PORT: this machine has no address 192.0.2.1 "
         "(`listen_address` in config.toml): Cannot assign requested address (os error 99)\n"},
        {"2001:db8::1", "Failed to listen on [2001:db8::1]:PORT: "},
        // Link-local: the system wants the interface with it, whether or not
        // this machine has the address.
        {"fe80::1",
         "Failed to listen on [fe80::1]:PORT: a link-local address (fe80::/10) holds only together with "
         "the name of its interface"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        FakeOpener opener;
        TempDir dir;
        std::uint16_t port = free_port();
        const std::string config =
            config_text(port, "127.0.0.1:5900", true, "secret") + "listen_address = \"" + c.address + "\"\n";
        dir.write("config.toml", config);
        Process pelmora = start_pelmora(dir.path, opener.path());
        ASSERT_EQ(pelmora.wait(10s), 101);
        EXPECT_EQ(pelmora.out(), four_lines(false, port, "127.0.0.1:5900"));
        std::string expected = c.report_start;
        expected.replace(expected.find("PORT"), 4, std::to_string(port));
        const std::string report = pelmora.err();
        EXPECT_TRUE(report.starts_with(expected)) << report;
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
        EXPECT_EQ(dir.read("config.toml"), config);
        std::this_thread::sleep_for(200ms);  // an opener started at the end would have written by now
        EXPECT_FALSE(opener.ran());
    }
}

struct ListeningSocket {
    std::string address;  // as inet_ntop writes it
    std::uint16_t port = 0;
    auto operator<=>(const ListeningSocket&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ListeningSocket& socket)
{
    return out << socket.address << " port " << socket.port;
}

// A local address column of /proc/net/tcp{,6}: the address in hex, 32-bit
// words in the machine's byte order, then ":" and the port in hex.
ListeningSocket from_tcp_table(const std::string& local, int family)
{
    const std::string hex = local.substr(0, local.find(':'));
    unsigned char bytes[16] = {};
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        auto value = static_cast<std::uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
        std::memcpy(bytes + word * 4, &value, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes, text, sizeof text);
    return {text, static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16))};
}

// The sockets `pid` listens on, over IPv4 and IPv6, from the socket inodes of
// its descriptors and the TCP tables of its network namespace.
std::set<ListeningSocket> listening_sockets(int pid)
{
    std::set<std::string> inodes;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        std::string target = fs::read_symlink(entry.path(), ec).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<ListeningSocket> sockets;
    for (int family : {AF_INET, AF_INET6}) {
        std::ifstream table("/proc/" + std::to_string(pid) + (family == AF_INET ? "/net/tcp" : "/net/tcp6"));
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && inodes.contains(inode)) sockets.insert(from_tcp_table(local, family));
        }
    }
    return sockets;
}

TEST(StartupListeners, AllIpv4InterfacesAndIpv6LoopbackOnOnePort)
{
    // With web_port 0 the system picks the IPv4 port, and [::1] takes the
    // same; the console and the browser are told that port, not 0, which no
    // browser can reach.
    FakeOpener opener;
    TempDir dir;
    dir.write("config.toml", config_text(0, "127.0.0.1:5900", true));
    Process pelmora = start_pelmora(dir.path, opener.path());
    std::set<ListeningSocket> sockets;
    eventually([&] { return (sockets = listening_sockets(pelmora.pid)).size() >= 2; });
    ASSERT_EQ(sockets.size(), 2u) << "listening on " << sockets.size() << " sockets";
    const std::uint16_t port = sockets.begin()->port;
    ASSERT_NE(port, 0);
    EXPECT_EQ(sockets, (std::set<ListeningSocket>{{"0.0.0.0", port}, {"::1", port}}));
    for (Loopback to : {Loopback::v4, Loopback::v6}) {
        SCOPED_TRACE(to == Loopback::v4 ? "127.0.0.1" : "[::1]");
        Connection connection(port, to);
        connection.send("GET /defaults.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
        auto reply = read_response(connection);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "{}\n");
    }
    const std::string banner = four_lines(false, port, "127.0.0.1:5900");
    eventually([&] { return pelmora.out().size() >= banner.size(); });
    EXPECT_EQ(pelmora.out(), banner);
    EXPECT_EQ(pelmora.err(), "");
    ASSERT_TRUE(eventually([&] { return opener.fetched(); }));
    EXPECT_EQ(opener.recorded(), "1\nhttp://localhost:" + std::to_string(port) +
                                     "/index.html?autoconnect=true\n/dev/null\n/dev/null\n/dev/null\n");
    EXPECT_EQ(opener.fetched_status(), "HTTP/1.0 200 OK");
}

TEST(StartupListeners, ListenAddressAndWhatListensBesideIt)
{
    // [::1] stays beside an address of the user's choosing: it reaches this
    // machine only, and the start address's localhost is tried there first.
    // "::" (every interface, both families) and "::1" hold it already.
    struct {
        const char* address;
        std::vector<std::string> listening;
    } cases[] = {
        {"127.0.0.1", {"127.0.0.1", "::1"}},
        {"0.0.0.0", {"0.0.0.0", "::1"}},
        {"::1", {"::1"}},
        {"::", {"0.0.0.0", "::"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        TempDir dir;
        dir.write("config.toml", config_text(0, "127.0.0.1:5900") + "listen_address = \"" + c.address + "\"\n");
        Process pelmora = start_pelmora(dir.path);
        std::set<ListeningSocket> sockets;
        eventually([&] { return (sockets = listening_sockets(pelmora.pid)).size() >= c.listening.size(); });
        ASSERT_FALSE(sockets.empty()) << pelmora.err();
        const std::uint16_t port = sockets.begin()->port;
        std::set<ListeningSocket> expected;
        for (const auto& address : c.listening) expected.insert({address, port});
        EXPECT_EQ(sockets, expected);
        // With port 0 the sockets listen before the banner names their port.
        const std::string banner = four_lines(false, port, "127.0.0.1:5900");
        eventually([&] { return pelmora.out().size() >= banner.size(); });
        EXPECT_EQ(pelmora.out(), banner);
        EXPECT_EQ(pelmora.err(), "");
    }
}

// The status line of GET /index.html to `address`:`port`, asked from inside
// network namespace `ns`; "" when no connection is taken there.
std::string status_from(const std::string& ns, const std::string& address, std::uint16_t port)
{
    TempDir dir;
    dir.write("ask",
              "exec 3<>\"/dev/tcp/$1/$2\" || exit\n"
              "printf 'GET /index.html HTTP/1.0\\r\\n\\r\\n' >&3\n"
              "IFS= read -r -t 5 line <&3\n"
              "printf %s \"${line%$'\\r'}\"\n");
    const std::string command = "/usr/sbin/ip netns exec " + ns + " /bin/bash '" + (dir.path / "ask").string() + "' " +
                                address + " " + std::to_string(port) + " > '" + (dir.path / "status").string() +
                                "' 2>/dev/null";
    (void)std::system(command.c_str());
    return dir.read("status");
}

TEST(StartupListeners, ListenAddressDecidesWhoCanReachThePort)
{
    if (!fs::exists("/bin/bash")) GTEST_SKIP() << "needs bash to ask from another machine";
    // pelmora's machine is the far end, the other machine on its network the near one.
    VethLink lan;
    if (!lan.problem.empty()) GTEST_SKIP() << "no network namespaces of the test's own: " << lan.problem;
    const std::string ok = "HTTP/1.0 200 OK";
    struct {
        const char* config_line;
        std::string from_the_other_machine, from_127_0_0_1, from_ipv6_loopback;
    } cases[] = {
        {"", ok, ok, ok},
        {"listen_address = \"127.0.0.1\"\n", "", ok, ok},
        {"listen_address = \"198.18.0.2\"\n", ok, "", ok},
    };
    TempDir bin;
    bin.write("pelmora-on-the-server",
              "#!/bin/sh\nexec /usr/sbin/ip netns exec " + lan.far_ns + " '" + pelmora_executable().string() + "'\n");
    fs::permissions(bin.path / "pelmora-on-the-server", fs::perms::owner_all);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config_line);
        TempDir dir;
        const std::uint16_t port = 6080;  // the machine is the test's own: the port is free there
        dir.write("config.toml", config_text(port, "127.0.0.1:5900") + c.config_line);
        Process pelmora = start_pelmora(dir.path, {}, Stdout::file, bin.path / "pelmora-on-the-server");
        ASSERT_TRUE(eventually([&] { return listening_sockets(pelmora.pid).size() >= 2 || pelmora.wait(0ms); }))
            << pelmora.err();
        ASSERT_FALSE(pelmora.wait(0ms).has_value()) << pelmora.err();
        EXPECT_EQ(status_from(lan.near_ns, lan.far_address, port), c.from_the_other_machine);
        EXPECT_EQ(status_from(lan.far_ns, "127.0.0.1", port), c.from_127_0_0_1);
        EXPECT_EQ(status_from(lan.far_ns, "::1", port), c.from_ipv6_loopback);
    }
}

TEST(StartupListeners, WithoutIpv6AsBefore)
{
    if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare") || !fs::exists("/usr/sbin/ip") ||
        !fs::exists("/usr/sbin/sysctl")) {
        GTEST_SKIP() << "needs root, unshare, ip and sysctl for a network namespace without IPv6";
    }
    // pelmora in a network namespace of its own whose loopback has no ::1;
    // the browser stand-in, started inside it, loads the page.
    FakeOpener opener;
    TempDir dir, bin;
    std::uint16_t port = free_port();
    dir.write("config.toml", config_text(port, "127.0.0.1:5900", true, "secret"));
    bin.write("pelmora-without-ipv6",
              "#!/bin/sh\n"
              "exec /usr/bin/unshare --net /bin/sh -c '/usr/sbin/ip link set lo up &&"
              " /usr/sbin/sysctl -qw net.ipv6.conf.lo.disable_ipv6=1 &&"
              " if [ -z \"$(/usr/sbin/ip -6 addr show dev lo)\" ]; then : > \"$1/no-ipv6\"; fi && exec \"$2\"' sh '" +
                  bin.path.string() + "' '" + pelmora_executable().string() + "'\n");
    fs::permissions(bin.path / "pelmora-without-ipv6", fs::perms::owner_all);
    Process pelmora = start_pelmora(dir.path, opener.path(), Stdout::file, bin.path / "pelmora-without-ipv6");
    eventually([&] { return opener.fetched() || pelmora.wait(0ms).has_value(); }, 10s);
    if (pelmora.exit_status && !fs::exists(bin.path / "no-ipv6")) {
        GTEST_SKIP() << "no network namespace could be made here: " << pelmora.err();
    }
    ASSERT_TRUE(fs::exists(bin.path / "no-ipv6")) << "the namespace has IPv6 on its loopback";
    ASSERT_TRUE(opener.fetched()) << "stderr: " << pelmora.err();
    EXPECT_EQ(opener.fetched_status(), "HTTP/1.0 200 OK");
    EXPECT_FALSE(pelmora.wait(0ms).has_value());
    EXPECT_EQ(pelmora.out(), four_lines(false, port, "127.0.0.1:5900"));
    EXPECT_EQ(pelmora.err(), "");
}

TEST(StartupLimits, SoftOpenFileLimitRaisedToTheHardOne)
{
    // Two descriptors per relay: the usual soft limit of 1,024 would stop
    // pelmora near 500 relays although the hard limit allows far more. The
    // browser it starts gets the limit pelmora was given: select(), which
    // many programs still use, breaks on descriptors from 1,024 on.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 512) GTEST_SKIP() << "the hard limit is too low to tell";
    rlimit lowered = own;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    FakeOpener opener;
    TempDir dir;
    std::uint16_t port = free_port();
    dir.write("config.toml", config_text(port, "127.0.0.1:5900", true));
    Process pelmora = start_serving(dir.path, port, opener.path());
    ::setrlimit(RLIMIT_NOFILE, &own);  // its child has inherited the lowered one
    ASSERT_TRUE(eventually([&] { return opener.ran(); }));
    EXPECT_EQ(opener.bin.read("file-limit"), "256\n");

    std::ifstream limits("/proc/" + std::to_string(pelmora.pid) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {}
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(hard, std::to_string(own.rlim_max)) << line;
    EXPECT_EQ(soft, hard) << line;
}

TEST(StartupFatal, WorkersThatCannotAllStartAreReported)
{
    // Threads run out after the first worker: a user of the test's own,
    // running nothing else, may have two, pelmora's main thread and one
    // worker. That is a start-up failure like the others, not an abort.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run pelmora as a user of its own";
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one worker only: none can fail halfway";
    TempDir dir, bin;
    dir.write("config.toml", config_text(free_port(), "127.0.0.1:5900"));
    fs::permissions(dir.path, fs::perms::all);  // for that user
    bin.write("pelmora", "#!/bin/sh\nexec setpriv --reuid=61987 --regid=61987 --clear-groups prlimit --nproc=2 -- '" +
                             pelmora_executable().string() + "'\n");
    fs::permissions(bin.path / "pelmora", fs::perms::owner_all);
    Process pelmora = start_pelmora(dir.path, {}, Stdout::file, bin.path / "pelmora");
    ASSERT_EQ(pelmora.wait(10s), 101) << pelmora.err();
    const std::string report = pelmora.err();
    EXPECT_TRUE(report.starts_with("Failed building the Runtime: ")) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    EXPECT_EQ(pelmora.out(), "");
}

TEST(StartupArguments, AnsweredWithoutWritingOrOpeningAnything)
{
    // In an empty folder, where a start would write config.toml and open the
    // browser: asked for its usage or version, pelmora only answers.
    struct Case {
        const char* arguments;
        int status;
        const char* out_start;  // what standard output starts with ("" for nothing)
        const char* err_start;
    };
    const Case cases[] = {
        {"--help", 0, "Usage: pelmora [--help | --version]\n", ""},
        {"-h", 0, "Usage: pelmora [--help | --version]\n", ""},
        {"--version", 0, "pelmora 0.1.0\nnoVNC 1.", ""},
        // What was not understood is named above the usage.
        {"--port 6080", 2, "", "pelmora: unknown argument '--port'\nUsage: pelmora [--help | --version]\n"},
        {"config.toml", 2, "", "pelmora: unknown argument 'config.toml'\nUsage: pelmora [--help | --version]\n"},
        {"--help --version", 2, "",
         "pelmora: one argument at most; '--version' is one too many\nUsage: pelmora [--help | --version]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        FakeOpener opener;
        TempDir dir, bin;
        bin.write("pelmora", "#!/bin/sh\nexec '" + pelmora_executable().string() + "' " + c.arguments + "\n");
        fs::permissions(bin.path / "pelmora", fs::perms::owner_all);
        Process pelmora = start_pelmora(dir.path, opener.path(), Stdout::file, bin.path / "pelmora");
        ASSERT_EQ(pelmora.wait(10s), c.status);
        const std::string out = pelmora.out(), err = pelmora.err();
        EXPECT_TRUE(out.starts_with(c.out_start)) << out;
        EXPECT_TRUE(err.starts_with(c.err_start)) << err;
        if (*c.out_start == '\0') {
            EXPECT_EQ(out, "");
        }
        if (*c.err_start == '\0') {
            EXPECT_EQ(err, "");
        }
        const std::string usage = out + err;
        if (usage.find("Usage") != std::string::npos) {
            for (const char* named : {"folder", "config.toml", "pelmora(1)"}) {
                EXPECT_NE(usage.find(named), std::string::npos) << named;
            }
        }
        EXPECT_TRUE(fs::is_empty(dir.path));
        std::this_thread::sleep_for(200ms);  // an opener started would have written by now
        EXPECT_FALSE(opener.ran());
    }
}

TEST(StartupFatalLate, StandardOutputThatCannotBeWritten)
{
    for (Stdout target : {Stdout::dev_full, Stdout::closed_pipe}) {
        TempDir dir;
        dir.write("config.toml", config_text(free_port(), "127.0.0.1:5900"));
        Process pelmora = start_pelmora(dir.path, {}, target);
        // A reported failure, not a death by SIGPIPE.
        ASSERT_EQ(pelmora.wait(10s), 101);
        EXPECT_TRUE(pelmora.err().starts_with("Failed to write to standard output: ")) << pelmora.err();
        EXPECT_NE(pelmora.err().find(target == Stdout::dev_full ? "(os error 28)" : "(os error 32)"), std::string::npos)
            << pelmora.err();
    }
}

TEST(StartupBrowser, OpensTheStartUrlWithTheEncodedPassword)
{
    FakeOpener opener;
    TempDir dir;
    std::uint16_t port = free_port();
    dir.write("config.toml", config_text(port, "127.0.0.1:5900", true, "p&ss #1%"));
    Process pelmora = start_serving(dir.path, port, opener.path());
    ASSERT_TRUE(eventually([&] { return opener.ran(); }));
    EXPECT_EQ(opener.recorded(), "1\nhttp://localhost:" + std::to_string(port) +
                                     "/index.html?autoconnect=true&password=p%26ss%20%231%25\n"
                                     "/dev/null\n/dev/null\n/dev/null\n");
    EXPECT_EQ(pelmora.out(), four_lines(false, port, "127.0.0.1:5900"));
    EXPECT_EQ(pelmora.err(), "");
    // Started only once pelmora listens: its first request is answered. And
    // it was handed no socket of pelmora's: a browser that outlives pelmora
    // must not keep its port.
    ASSERT_TRUE(eventually([&] { return opener.fetched(); }));
    EXPECT_EQ(opener.fetched_status(), "HTTP/1.0 200 OK");
    EXPECT_EQ(opener.bin.read("sockets"), "0\n");
}

TEST(StartupBrowser, NothingRunWhenTurnedOffAndSilenceWhenNoOpener)
{
    FakeOpener opener;
    TempDir off_dir, missing_dir;
    std::uint16_t off_port = free_port(), missing_port = free_port();
    off_dir.write("config.toml", config_text(off_port, "127.0.0.1:5900", false, "secret"));
    missing_dir.write("config.toml", config_text(missing_port, "127.0.0.1:5900", true, "secret"));

    Process off = start_serving(off_dir.path, off_port, opener.path());
    Process missing = start_serving(missing_dir.path, missing_port, {{"PATH", "/nonexistent"}});
    // Both serve the client page; neither says a word about the browser.
    for (std::uint16_t port : {off_port, missing_port}) {
        auto page = http_exchange(port, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
    }
    EXPECT_EQ(missing.out(), four_lines(false, missing_port, "127.0.0.1:5900"));
    EXPECT_EQ(missing.err(), "");
    EXPECT_FALSE(opener.ran());
}

}  // namespace
}  // namespace pelmora::test
