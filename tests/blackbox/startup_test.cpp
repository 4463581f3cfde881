// Start-up as a user meets it: the folder, the console, the exit status.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;

const std::string ENGLISH_LINES_FOR_DEFAULTS = "=== pelmora: Web VNC Relayer ===\n"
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
    fs::path sockets_record = bin.path / "sockets";  // how many sockets it was handed
    fs::path file_limit_record = bin.path / "file-limit";  // its soft open-file limit

    FakeOpener()
    {
        bin.write("xdg-open", "#!/bin/bash\n"
                              "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
                              "sockets=$(for f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -c '^socket:')\n"
                              "printf '%s\\n' \"$sockets\" > '" + sockets_record.string() + "'\n"
                              "ulimit -Sn > '" + file_limit_record.string() + "'\n"
                              "printf '%s\\n' \"$#\" \"$1\" \"$in\" \"$out\" \"$err\" > '" +
                                  record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n"
                              "port=${1#http://localhost:}; port=${port%%/*}\n"
                              "status=refused\n"
                              "if exec 3<>/dev/tcp/127.0.0.1/$port; then\n"
                              "  printf 'GET /index.html HTTP/1.0\\r\\n\\r\\n' >&3; IFS= read -r -t 5 status <&3\n"
                              "fi 2>/dev/null\n"
                              "printf '%s' \"${status%$'\\r'}\" > '" + fetched_record.string() + ".tmp'\n"
                              "mv '" + fetched_record.string() + ".tmp' '" + fetched_record.string() + "'\n");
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
        std::string expected_config = "web_port = 6080\nvnc_server_addr = \"127.0.0.1:5900\"\n"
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
    } cases[] = {{"zh", true}, {"en", false}, {"ZH", false}, {"zh-CN", false}, {"zh ", false}, {"", false},
                 {"fr", false}};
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
    if (prepare == "dir") fs::create_directory(dir.path / "config.toml");
    else if (prepare == "dangling") fs::create_symlink(dir.path / "missing" / "config.toml", dir.path / "config.toml");
    else dir.write("config.toml", c.config);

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
        if (squatter_on == Loopback::v4) first.emplace(start_serving(first_dir.path, port));
        else squatter.emplace(port, Loopback::v6);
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

// The ports `pid` listens on, over IPv4 and IPv6, from the socket inodes of
// its descriptors and the system's TCP tables.
std::set<std::pair<Loopback, std::uint16_t>> listening_ports(int pid)
{
    std::set<std::string> inodes;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        std::string target = fs::read_symlink(entry.path(), ec).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<std::pair<Loopback, std::uint16_t>> ports;
    for (Loopback family : {Loopback::v4, Loopback::v6}) {
        std::ifstream table(family == Loopback::v4 ? "/proc/net/tcp" : "/proc/net/tcp6");
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && inodes.contains(inode)) {
                ports.emplace(family, static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
            }
        }
    }
    return ports;
}

TEST(StartupListeners, AllIpv4InterfacesAndIpv6LoopbackOnOnePort)
{
    // With web_port 0 the system picks the IPv4 port, and [::1] takes the same.
    TempDir dir;
    dir.write("config.toml", config_text(0, "127.0.0.1:5900"));
    Process pelmora = start_pelmora(dir.path);
    std::set<std::pair<Loopback, std::uint16_t>> ports;
    eventually([&] { return (ports = listening_ports(pelmora.pid)).size() >= 2; });
    ASSERT_EQ(ports.size(), 2u) << "listening on " << ports.size() << " ports";
    const std::uint16_t port = ports.begin()->second;
    ASSERT_NE(port, 0);
    EXPECT_EQ(ports, (std::set<std::pair<Loopback, std::uint16_t>>{{Loopback::v4, port}, {Loopback::v6, port}}));
    for (Loopback to : {Loopback::v4, Loopback::v6}) {
        SCOPED_TRACE(to == Loopback::v4 ? "127.0.0.1" : "[::1]");
        Connection connection(port, to);
        connection.send("GET /defaults.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
        auto reply = read_response(connection);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "{}\n");
    }
    // The console says nothing of it.
    EXPECT_EQ(pelmora.out(), four_lines(false, 0, "127.0.0.1:5900"));
    EXPECT_EQ(pelmora.err(), "");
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
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(hard, std::to_string(own.rlim_max)) << line;
    EXPECT_EQ(soft, hard) << line;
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
        EXPECT_NE(pelmora.err().find(target == Stdout::dev_full ? "(os error 28)" : "(os error 32)"),
                  std::string::npos)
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
