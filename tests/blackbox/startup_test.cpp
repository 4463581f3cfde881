// Start-up as a user meets it: the folder, the console, the exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

    FakeOpener()
    {
        bin.write("xdg-open", "#!/bin/bash\n"
                              "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
                              "sockets=$(for f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -c '^socket:')\n"
                              "printf '%s\\n' \"$sockets\" > '" + sockets_record.string() + "'\n"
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
    // another program holds would hand it to that program.
    FakeOpener opener;
    TempDir first_dir, second_dir;
    std::uint16_t port = free_port();
    first_dir.write("config.toml", config_text(port, "127.0.0.1:5900"));
    second_dir.write("config.toml", config_text(port, "127.0.0.1:5900", true, "secret"));
    Process first = start_serving(first_dir.path, port);
    Process second = start_pelmora(second_dir.path, opener.path());
    ASSERT_EQ(second.wait(10s), 101);
    EXPECT_EQ(second.out(), four_lines(false, port, "127.0.0.1:5900"));
    EXPECT_EQ(second.err(), "Failed to listen on 0.0.0.0:" + std::to_string(port) +
                                ": Address already in use (os error 98)\n");
    EXPECT_FALSE(first.wait(0ms).has_value());
    std::this_thread::sleep_for(200ms);  // an opener started at the end would have written by now
    EXPECT_FALSE(opener.ran());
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
