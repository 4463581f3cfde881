// pelmora.exe from the outside, run under Wine: the start-up in both console
// languages with the language taken from the Windows UI language, the browser
// launch through the command registered for "http", fatal start-up failures,
// the web client bundle over HTTP and a WebSocket relay round trip; with
// https = true the made certificate and key, the banner's https line, both
// schemes on one port, a relay over TLS, and plain http from another address
// sent to https.
//
// One Wine prefix serves the whole run: it is made in a temporary folder at
// the start (creating one takes many seconds), its wineserver is kept alive
// until the end and then shut down. Wine takes the UI language from the Unix
// locale of each process, so the run generates the locales it needs into its
// own folder (LOCPATH) rather than relying on what the machine has installed.
//
// A first start listens on port 6080, the default, so the run must not share
// that port with anything else on the machine: a pelmora.exe of an earlier
// run that its wineserver has not let go of yet, or any other program. As
// root it runs in a network namespace of its own (wineserver, which holds
// the sockets of its Windows processes, included): the far end of a veth
// link of the test's own, so that a client at the near end comes from an
// address that is not loopback; otherwise it waits for the port to be free
// and says who holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_contents.hpp"
#include "harness.hpp"
#include "netns.hpp"
#include "novnc_tree.hpp"
#include "tls_client.hpp"
#include "tls_test_material.hpp"

extern char** environ;

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;

constexpr int SKIPPED = 77;

// Wine is slower to start a process than Linux, more so on a loaded machine.
constexpr auto START_LIMIT = 60s;

std::optional<fs::path> on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Debian's wine64 package keeps its programs in /usr/lib/wine; the wine
// package adds the wrappers on PATH.
fs::path find_wine_program(const std::vector<std::string>& names, const std::optional<fs::path>& beside)
{
    for (const auto& name : names) {
        if (auto found = on_path(name)) return *found;
    }
    for (const auto& name : names) {
        for (const fs::path& folder : {beside.value_or(fs::path("/usr/lib/wine")), fs::path("/usr/lib/wine")}) {
            if (::access((folder / name).c_str(), X_OK) == 0) return folder / name;
        }
    }
    throw std::runtime_error("no " + names.front() + " found (scripts/build-windows installs wine64)");
}

// Runs a helper program to its end, its output appended to `log`. Returns the
// exit status, or nullopt when it had to be killed for running too long.
std::optional<int> run_to_end(const std::vector<std::string>& argv, const fs::path& log, std::chrono::seconds limit)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (auto& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));

    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::string windows_path(const fs::path& unix_path)
{
    // Wine maps the Unix root to drive Z:.
    std::string text = "Z:" + unix_path.string();
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    return text;
}

// Whether a program could listen on 0.0.0.0:port now; no address reuse
// asked for, as pelmora.exe under Wine does not ask for it either.
bool port_is_free(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// A network namespace of this process's own, with its loopback up; false
// when none can be made (no root, or a sandbox that forbids it).
bool own_network_namespace()
{
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

constexpr std::uint16_t DEFAULT_PORT = 6080;

// Waits (a while) for the default port to be free; fails naming its holder.
void expect_default_port_free()
{
    if (eventually([] { return port_is_free(DEFAULT_PORT); }, 60s)) return;
    std::string holder = "(ss not found)";
    if (FILE* pipe = ::popen("ss -ltnpH 'sport = :6080' 2>&1", "r")) {
        holder.clear();
        char piece[512];
        for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, pipe)) > 0;) holder.append(piece, n);
        ::pclose(pipe);
    }
    ADD_FAILURE() << "port 6080 is held by another program: " << holder;
}

class WineSession : public testing::Environment {
public:
    void SetUp() override
    {
        root_ = std::make_unique<TempDir>();
        log_ = root_->path / "wine.log";
        fs::path wine = std::getenv("PELMORA_WINE") != nullptr ? fs::path(std::getenv("PELMORA_WINE"))
                                                               : find_wine_program({"wine64", "wine"}, std::nullopt);
        wineserver_ = find_wine_program({"wineserver"}, wine.parent_path());

        fs::path locales = root_->path / "locales";
        fs::create_directories(locales);
        for (const char* name : {"zh_CN", "en_US"}) {
            fs::path out = locales / (std::string(name) + ".UTF-8");
            run_to_end({"/usr/bin/localedef", "-i", name, "-f", "UTF-8", out.string()}, log_, 120s);
            ASSERT_TRUE(fs::is_directory(out)) << "localedef could not make " << out << ":\n" << read_file(log_);
        }

        fs::path prefix = root_->path / "prefix";
        fs::create_directories(prefix);
        // Wine keeps its server socket in a folder under TMPDIR, and the
        // harness its folders and output files: all of it goes with the root.
        fs::path scratch = root_->path / "tmp";
        fs::create_directories(scratch);
        ::setenv("TMPDIR", scratch.c_str(), 1);
        ::setenv("WINEPREFIX", prefix.c_str(), 1);
        ::setenv("WINEDEBUG", "-all", 1);
        // No Mono or Gecko installers, no desktop menu entries, no display.
        ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("LOCPATH", locales.c_str(), 1);
        for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) ::unsetenv(variable);
        ::setenv("LANG", "en_US.UTF-8", 1);
        ::setenv("PELMORA_WINE", wine.c_str(), 1);
        ::setenv("PELMORA_WINDOWS_EXE", PELMORA_WINDOWS_EXE, 1);

        // Kept alive between the many short runs; should this test die before
        // its tear-down, it still goes away a minute after the last process.
        ASSERT_EQ(run_to_end({wineserver_.string(), "-p60"}, log_, 60s), 0) << "wineserver:\n" << read_file(log_);
        server_started_ = true;
        ASSERT_EQ(run_to_end({wine.string(), "wineboot.exe", "-i"}, log_, 300s), 0) << "wineboot:\n" << read_file(log_);

        // The stand-in browser: the command registered for "http" appends the
        // URL it was given to a file; quoted, so that cmd takes an "&" in it as
        // text.
        browser_log_ = root_->path / "browser.log";
        std::string command = "C:\\windows\\system32\\cmd.exe /c echo \"%1\">>" + windows_path(browser_log_);
        ASSERT_EQ(run_to_end(
                      {wine.string(), "reg.exe", "add", "HKCR\\http\\shell\\open\\command", "/ve", "/d", command, "/f"},
                      log_, 120s),
                  0)
            << "reg add:\n"
            << read_file(log_);
    }

    void TearDown() override
    {
        if (server_started_) {
            // -k only signals the server; -w waits until it has ended, with
            // every socket and process it held, so that what runs next meets
            // none of them.
            run_to_end({wineserver_.string(), "-k"}, log_, 60s);
            run_to_end({wineserver_.string(), "-w"}, log_, 60s);
        }
        root_.reset();
    }

    const fs::path& browser_log() const { return browser_log_; }

private:
    std::unique_ptr<TempDir> root_;
    fs::path log_;
    fs::path wineserver_;
    fs::path browser_log_;
    bool server_started_ = false;
};

WineSession* session = nullptr;

// The URLs the stand-in browser was started with, in order.
std::vector<std::string> browser_launches()
{
    std::ifstream in(session->browser_log());
    std::vector<std::string> urls;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
        urls.push_back(line);
    }
    return urls;
}

void forget_browser_launches()
{
    std::ofstream(session->browser_log(), std::ios::trunc);
}

Environment in_locale(const std::string& lang)
{
    return {{"LANG", lang}};
}

struct ConsoleTexts {
    std::string banner, web_service, target, config_file;
};

const ConsoleTexts ENGLISH{
    "=== pelmora: Web VNC Relayer ===", "Web service started at:", "Target VNC address:", "Config file loaded:"};
const ConsoleTexts CHINESE{
    "=== pelmora: 网页版 VNC 中继器 ===", "Web 服务启动于:", "目标 VNC 地址:", "配置文件已生成/加载:"};

std::string startup_lines(const ConsoleTexts& texts, std::uint16_t port, std::string_view target)
{
    return texts.banner + "\n" + texts.web_service + " http://localhost:" + std::to_string(port) + "\n" + texts.target +
           " " + std::string(target) + "\n" + texts.config_file + " config.toml\n";
}

std::size_t line_count(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// --- first start in an empty folder --------------------------------------------

struct FirstStartCase {
    std::string locale;
    std::string language;
    const ConsoleTexts* texts;
};

void PrintTo(const FirstStartCase& c, std::ostream* out)
{
    *out << c.locale;
}

class FirstStart : public testing::TestWithParam<FirstStartCase> {};

TEST_P(FirstStart, TakesTheLanguageFromWindowsAndOpensTheBrowser)
{
    const auto& c = GetParam();
    TempDir dir;
    forget_browser_launches();
    expect_default_port_free();
    Process pelmora = start_pelmora(dir.path, in_locale(c.locale));
    // Serving or, should port 6080 be taken on this machine, ended with 101:
    // either way the four lines come first.
    ASSERT_TRUE(eventually([&] { return line_count(pelmora.out()) >= 4 || pelmora.wait(0ms); }, START_LIMIT))
        << "stderr: " << pelmora.err();

    EXPECT_EQ(dir.read("config.toml"),
              "web_port = 6080\n"
              "vnc_server_addr = \"127.0.0.1:5900\"\n"
              "auto_open_browser = true\n"
              "vnc_password = \"\"\n"
              "language = \"" +
                  c.language + "\"\n");
    EXPECT_EQ(pelmora.out(), startup_lines(*c.texts, 6080, "127.0.0.1:5900"));

    const std::string url = "http://localhost:6080/index.html?autoconnect=true";
    EXPECT_TRUE(eventually([] { return !browser_launches().empty(); }, 30s));
    EXPECT_EQ(browser_launches(), std::vector<std::string>{url});

    // The next first start needs the port: wineserver lets go of it only once
    // it has seen the Windows process end.
    pelmora.kill();
    EXPECT_TRUE(eventually([] { return port_is_free(DEFAULT_PORT); }, 30s)) << "pelmora.exe's port outlived it";
}

INSTANTIATE_TEST_SUITE_P(UiLanguages, FirstStart,
                         testing::Values(FirstStartCase{"zh_CN.UTF-8", "zh", &CHINESE},
                                         FirstStartCase{"en_US.UTF-8", "en", &ENGLISH}),
                         [](const auto& info) { return info.param.language; });

// --- a console window --------------------------------------------------------------

// Runs pelmora.exe with a terminal as its standard streams. Wine then gives it
// a console (GetConsoleMode succeeds) with the code page of the locale, and
// shows on the terminal, as UTF-8, what the program wrote to that console;
// UTF-8 bytes written with WriteFile would go through the code page instead
// and come out garbled. Returns what the terminal showed, without its control
// sequences and carriage returns, once `lines` lines have come.
std::string run_on_terminal(const fs::path& dir, const std::string& lang, std::size_t lines)
{
    int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
        throw std::runtime_error(std::string("no pseudo-terminal: ") + std::strerror(errno));
    }
    std::string side = ::ptsname(terminal);
    // Wide enough for the https line, which Wine's console would otherwise
    // break at the 80th column.
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 250;
    ::ioctl(terminal, TIOCSWINSZ, &size);
    std::string wine = std::getenv("PELMORA_WINE"), exe = std::getenv("PELMORA_WINDOWS_EXE");
    std::string where = dir.string(), locale = "LANG=" + lang;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with("LANG=")) envp.push_back(*e);
    }
    envp.push_back(locale.data());
    envp.push_back(nullptr);
    char* argv[] = {wine.data(), exe.data(), nullptr};

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setsid();
        int tty = ::open(side.c_str(), O_RDWR);  // becomes the controlling terminal
        if (tty < 0 || ::chdir(where.c_str()) != 0) ::_exit(126);
        ::dup2(tty, 0);
        ::dup2(tty, 1);
        ::dup2(tty, 2);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }

    std::string raw, shown;
    auto strip = [](const std::string& bytes) {
        std::string out;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\r') continue;
            if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                i += 2;
                while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7E)) ++i;
                continue;
            }
            if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == ']') {
                while (i < bytes.size() && bytes[i] != '\a') ++i;
                continue;
            }
            out.push_back(bytes[i]);
        }
        return out;
    };
    eventually(
        [&] {
            pollfd p{terminal, POLLIN, 0};
            while (::poll(&p, 1, 0) > 0) {
                char chunk[4096];
                ssize_t n = ::read(terminal, chunk, sizeof chunk);
                if (n <= 0) return true;  // the program ended
                raw.append(chunk, static_cast<std::size_t>(n));
            }
            shown = strip(raw);
            return line_count(shown) >= lines;
        },
        START_LIMIT);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(terminal);
    return shown;
}

class ConsoleWindow : public testing::TestWithParam<std::string> {};

TEST_P(ConsoleWindow, ShowsTheChineseLinesWhateverTheCodePage)
{
    TempDir dir;
    std::uint16_t port = free_port();
    dir.write("config.toml", config_text(port, "127.0.0.1:5900", false, "", "zh"));
    EXPECT_EQ(run_on_terminal(dir.path, GetParam(), 4), startup_lines(CHINESE, port, "127.0.0.1:5900"));
}

// Code pages 437 and 936: neither is UTF-8, and 437 has no Chinese at all.
INSTANTIATE_TEST_SUITE_P(CodePages, ConsoleWindow, testing::Values("en_US.UTF-8", "zh_CN.UTF-8"),
                         [](const auto& info) { return info.param.substr(0, 5); });

// --- fatal start-up failures -------------------------------------------------------

struct FatalCase {
    std::string name;
    // Sets up the folder; the port is held by a listener of the test when
    // `port_taken` is set.
    std::function<void(const TempDir&, std::uint16_t port)> prepare;
    bool port_taken;
    bool prints_banner;
    // Each must occur in the report on standard error, the first at its start.
    std::vector<std::string> report;
};

void PrintTo(const FatalCase& c, std::ostream* out)
{
    *out << c.name;
}

class FatalStart : public testing::TestWithParam<FatalCase> {};

TEST_P(FatalStart, ReportsOnStandardErrorAndEndsWithStatus101)
{
    const auto& c = GetParam();
    TempDir dir;
    FakeVncServer occupant;  // listening on 127.0.0.1, which 0.0.0.0 cannot share
    std::uint16_t port = c.port_taken ? occupant.port : free_port();
    c.prepare(dir, port);
    Process pelmora = start_pelmora(dir.path, in_locale("en_US.UTF-8"));
    auto status = pelmora.wait(START_LIMIT);
    ASSERT_TRUE(status.has_value()) << "still running; stdout: " << pelmora.out();
    EXPECT_EQ(*status, 101);

    std::string err = pelmora.err();
    for (std::size_t i = 0; i < c.report.size(); ++i) {
        std::string expected = c.report[i];
        for (std::string::size_type at; (at = expected.find("{port}")) != std::string::npos;) {
            expected.replace(at, 6, std::to_string(port));
        }
        if (i == 0)
            EXPECT_TRUE(err.starts_with(expected)) << err;
        else
            EXPECT_NE(err.find(expected), std::string::npos) << err;
    }
    EXPECT_EQ(pelmora.out(), c.prints_banner ? startup_lines(ENGLISH, port, "127.0.0.1:5900") : "");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FatalStart,
    testing::Values(FatalCase{"ConfigIsAFolder",
                              [](const TempDir& dir, std::uint16_t) { fs::create_directory(dir.path / "config.toml"); },
                              false,
                              false,
                              {"Failed to read config: "}},
                    FatalCase{"PortOutOfRange",
                              [](const TempDir& dir, std::uint16_t port) {
                                  std::string text = config_text(port, "127.0.0.1:5900");
                                  std::string number = std::to_string(port);
                                  dir.write("config.toml", text.replace(text.find(number), number.size(), "70000"));
                              },
                              false,
                              false,
                              {"Config format error: ", "web_port"}},
                    // Winsock's own error number for an address in use, through the
                    // system's error texts.
                    FatalCase{"PortTaken",
                              [](const TempDir& dir, std::uint16_t port) {
                                  dir.write("config.toml", config_text(port, "127.0.0.1:5900"));
                              },
                              true,
                              true,
                              {"Failed to listen on 0.0.0.0:{port}: ", " (os error 10048)"}}),
    [](const auto& info) { return info.param.name; });

// --- one pelmora.exe serving, for the web client and the relay ------------------

// The greeting each way, a burst each way larger than one relay read, whole
// and in order, and the browser's end once the VNC server ends.
void expect_relayed_both_ways_until_the_server_closes(Connection& browser, Connection& server)
{
    const std::string greeting = "RFB 003.008\n";
    server.send(greeting);
    auto frame = read_frame(browser, 20s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 2);
    EXPECT_FALSE(frame->masked);
    EXPECT_EQ(frame->payload, greeting);

    browser.send(client_frame(2, greeting));
    EXPECT_EQ(server.receive_exact(greeting.size(), 20s), greeting);

    // A burst larger than one relay read arrives whole and in order.
    std::string burst(10000, '\0');
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 7 + 3);
    server.send(burst);
    std::string relayed;
    while (relayed.size() < burst.size()) {
        auto piece = read_frame(browser, 20s);
        ASSERT_TRUE(piece) << "after " << relayed.size() << " bytes";
        ASSERT_EQ(piece->opcode, 2);
        ASSERT_LE(piece->payload.size(), 4096u);
        relayed += piece->payload;
    }
    EXPECT_TRUE(relayed == burst);

    std::string upward = burst;
    std::reverse(upward.begin(), upward.end());
    for (std::size_t at = 0; at < upward.size(); at += 3000) browser.send(client_frame(2, upward.substr(at, 3000)));
    EXPECT_TRUE(server.receive_exact(upward.size(), 20s) == upward);

    server.shutdown_send();
    EXPECT_TRUE(browser.closed_without_data(20s));
}

// One pelmora.exe serving for the whole suite, relaying to a fake VNC server,
// with the config.toml that `Config::text(port, vnc_address)` gives.
template <class Config>
class OneServing : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        vnc_ = new FakeVncServer;
        dir_ = new TempDir;
        port_ = free_port();
        dir_->write("config.toml", Config::text(port_, vnc_->address()));
        try {
            process_ = new Process(start_serving(dir_->path, port_, in_locale("en_US.UTF-8")));
        } catch (const std::exception& error) {
            start_failure_ = error.what();
        }
    }

    static void TearDownTestSuite()
    {
        delete process_;
        delete dir_;
        delete vnc_;
        process_ = nullptr;
    }

    void SetUp() override { ASSERT_NE(process_, nullptr) << start_failure_; }

    static inline FakeVncServer* vnc_ = nullptr;
    static inline TempDir* dir_ = nullptr;
    static inline Process* process_ = nullptr;
    static inline std::uint16_t port_ = 0;
    static inline std::string start_failure_;
};

struct PlainInChinese {
    static std::string text(std::uint16_t port, const std::string& vnc)
    {
        return config_text(port, vnc, false, "", "zh");
    }
};

class Serving : public OneServing<PlainInChinese> {};

TEST_F(Serving, PrintedTheFourLinesOfItsConfigAsUtf8)
{
    EXPECT_EQ(process_->out(), startup_lines(CHINESE, port_, vnc_->address()));
}

struct BundleFileCase {
    std::string target;
    std::string tree_file;  // the file in the noVNC tree it must be, byte for byte
    std::string content_type;
};

TEST_F(Serving, ServesBundleFilesByteForByte)
{
    const fs::path& tree = NOVNC_TREE;
    const std::vector<BundleFileCase> cases = {
        {"/", "vnc.html", "text/html"},
        {"/index.html?autoconnect=true", "vnc.html", "text/html"},
        {"/app/ui.js", "app/ui.js", "text/javascript"},
        {"/app/styles/base.css", "app/styles/base.css", "text/css"},
        // Binary: no text-mode conversion anywhere on the way out.
        {"/app/images/icons/novnc-ios-180.png", "app/images/icons/novnc-ios-180.png", "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::string expected = read_file(tree / c.tree_file);
        ASSERT_FALSE(expected.empty()) << "missing in " << tree;
        auto response = http_exchange(port_, "GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->header("content-type"), c.content_type);
        EXPECT_EQ(response->header("content-length"), std::to_string(expected.size()));
        EXPECT_TRUE(response->body == expected) << "body differs (" << response->body.size() << " bytes)";
    }
}

TEST_F(Serving, HeadLeavesTheBodyOutOnAKeptAliveConnection)
{
    Connection connection(port_);
    connection.send(
        "HEAD /app/ui.js HTTP/1.1\r\nHost: localhost\r\n\r\n"
        "GET /defaults.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto head = read_response(connection, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    std::string script = novnc_tree_file("app/ui.js");
    EXPECT_EQ(head->header("content-length"), std::to_string(script.size()));
    // Had the HEAD response carried a body, this would not parse as the next
    // response.
    auto next = read_response(connection);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "{}\n");
}

TEST_F(Serving, AnswersPathsOutsideTheBundleWith404)
{
    for (const char* target : {"/vnc.html", "/APP/UI.JS", "/app/", "/app%2Fui.js"}) {
        SCOPED_TRACE(target);
        auto response = http_exchange(port_, std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 404);
        EXPECT_EQ(response->body, "404");
        EXPECT_EQ(response->count("content-type"), 0u);
    }
}

TEST_F(Serving, RelaysBothWaysAndEndsWhenTheVncServerCloses)
{
    Connection browser(port_);
    // The example key of RFC 6455, section 1.3, with the accept value given
    // there: SHA-1 and Base64 by the OpenSSL linked into pelmora.exe.
    browser.send(handshake_request("", "dGhlIHNhbXBsZSBub25jZQ=="));
    auto answer = read_response(browser, true);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 101);
    EXPECT_EQ(answer->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    auto server = vnc_->accept(20s);
    ASSERT_TRUE(server) << "pelmora.exe did not connect to the VNC server";
    expect_relayed_both_ways_until_the_server_closes(browser, *server);
}

// --- https = true -------------------------------------------------------------------

// Set by main: the veth link whose far end this run is in; nullptr when there
// is none (not root, or no ip tool), with the reason in no_link_reason.
VethLink* veth_link = nullptr;
std::string no_link_reason;

std::string https_config(std::uint16_t port, std::string_view target, std::string_view language,
                         std::string_view extra = "")
{
    return config_text(port, target, false, "", language) + "https = true\n" + std::string(extra);
}

std::string get(std::string_view target, std::string_view host)
{
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

std::string short_host_name()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    std::string text = name;
    return text.substr(0, text.find('.'));
}

// The fingerprint of the certificate in `file`, checked to hold one
// certificate whose key is in `key_file`.
std::string fingerprint_of_pair(const fs::path& file, const fs::path& key_file)
{
    auto chain = pem_certificates(read_file(file));
    KeyPtr key = pem_key(read_file(key_file));
    if (chain.size() != 1 || !key || X509_check_private_key(chain.front().get(), key.get()) != 1) {
        ADD_FAILURE() << file << " and " << key_file << " are not one certificate and its key";
        return {};
    }
    return hex_sha256(der_of(chain.front().get()));
}

TEST(HttpsFirstStart, MakesThePairAndShowsItsLineOnTheConsoleThenReusesThePair)
{
    TempDir dir;
    std::uint16_t port = free_port();
    dir.write("config.toml", https_config(port, "127.0.0.1:5900", "zh"));
    // Code page 437 has no Chinese: the line comes out right only through
    // WriteConsoleW, as the four before it.
    std::string shown = run_on_terminal(dir.path, "en_US.UTF-8", 5);

    std::string server = fingerprint_of_pair(dir.path / "pelmora-tls.crt", dir.path / "pelmora-tls.key");
    std::string authority = fingerprint_of_pair(dir.path / "pelmora-ca.crt", dir.path / "pelmora-ca.key");
    ASSERT_FALSE(server.empty());
    ASSERT_FALSE(authority.empty());
    // Between the two ends stands the address by number, which depends on
    // this machine's interfaces.
    const std::string begins = startup_lines(CHINESE, port, "127.0.0.1:5900") + "其他设备 HTTPS 访问: https://" +
                               short_host_name() + ":" + std::to_string(port);
    const std::string ends = "; 每台设备信任一次 pelmora-ca.crt (证书颁发机构 SHA-256 " + authority + ")\n";
    EXPECT_EQ(shown.substr(0, begins.size()), begins) << shown;
    ASSERT_GE(shown.size(), ends.size()) << shown;
    EXPECT_EQ(shown.substr(shown.size() - ends.size()), ends) << shown;

    // Wine keeps no access list of its own for a file on a Unix file system:
    // it turns the one given at creation into the file's mode (the current
    // user's entry into the owner's and the group's bits) and makes a list up
    // from the mode when asked. So what shows here is that no other Unix
    // user may read either key; a key created with the folder's list would
    // have the mode of any new file (0644).
    for (const char* key : {"pelmora-tls.key", "pelmora-ca.key"}) {
        struct stat key_status {};
        ASSERT_EQ(::stat((dir.path / key).c_str(), &key_status), 0) << key;
        EXPECT_EQ(key_status.st_mode & S_IRWXO, 0u) << key << " " << std::oct << (key_status.st_mode & 07777);
        EXPECT_NE(key_status.st_mode & S_IRUSR, 0u) << key;
    }

    // The next start reads the keys' access lists back, finds only their
    // owner there and serves with the same authority and the same pair.
    ASSERT_TRUE(eventually([&] { return port_is_free(port); }, 30s)) << "pelmora.exe's port outlived it";
    Process again = start_serving(dir.path, port, in_locale("en_US.UTF-8"));
    EXPECT_NE(again.out().find(authority), std::string::npos) << again.out();
    EXPECT_EQ(fingerprint_of_pair(dir.path / "pelmora-ca.crt", dir.path / "pelmora-ca.key"), authority);
    EXPECT_EQ(fingerprint_of_pair(dir.path / "pelmora-tls.crt", dir.path / "pelmora-tls.key"), server);
}

// A certificate and key of the user's own: the key's access list, as Wine
// makes it up from the mode, decides.
TEST(HttpsOwnKeyFile, ServedWhenOnlyItsOwnerMayReadItElseRefusedNamingWhoMay)
{
    PemPair pair = rsa_self_signed(2048);
    struct Case {
        const char* name;
        fs::perms mode;
        bool served;
    } cases[] = {
        {"owner only", fs::perms::owner_read | fs::perms::owner_write, true},
        {"everyone may read", fs::perms(0644), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::uint16_t port = free_port();
        dir.write("config.toml", https_config(port, "127.0.0.1:5900", "en",
                                              "tls_certificate = \"mine.crt\"\ntls_private_key = \"mine.key\"\n"));
        dir.write("mine.crt", pair.certificate);
        dir.write("mine.key", pair.key);
        fs::permissions(dir.path / "mine.key", c.mode);
        if (c.served) {
            Process pelmora = start_serving(dir.path, port, in_locale("en_US.UTF-8"));
            TlsOpened opened = open_tls(port);
            EXPECT_TRUE(opened.connection) << opened.error;
            continue;
        }
        Process pelmora = start_pelmora(dir.path, in_locale("en_US.UTF-8"));
        auto status = pelmora.wait(START_LIMIT);
        ASSERT_TRUE(status.has_value()) << "still running; stdout: " << pelmora.out();
        EXPECT_EQ(*status, 101);
        std::string err = pelmora.err();
        EXPECT_TRUE(
            err.starts_with("TLS certificate unusable: mine.key can be read by other users (Everyone); "
                            "let only its owner read it (icacls \"mine.key\" /inheritance:r /grant:r \""))
            << err;
        EXPECT_NE(err.find(":F\")"), std::string::npos) << err;
        EXPECT_EQ(pelmora.out(), "");
    }
}

struct HttpsInEnglish {
    static std::string text(std::uint16_t port, const std::string& vnc) { return https_config(port, vnc, "en"); }
};

class HttpsServing : public OneServing<HttpsInEnglish> {
protected:
    static std::string host() { return "localhost:" + std::to_string(port_); }
};

TEST_F(HttpsServing, ServesBothSchemesOnOnePortToLoopback)
{
    const std::string page = novnc_tree_file("vnc.html");
    TlsOpened opened = open_tls(port_);
    ASSERT_TRUE(opened.connection) << opened.error;
    EXPECT_EQ(opened.alpn, "http/1.1");
    opened.connection->send(get("/", host()));
    auto over_tls = read_response(*opened.connection);
    ASSERT_TRUE(over_tls);
    EXPECT_EQ(over_tls->status, 200);
    EXPECT_TRUE(over_tls->body == page) << "body differs (" << over_tls->body.size() << " bytes)";

    auto plain = http_exchange(port_, get("/", host()));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_TRUE(plain->body == page) << "body differs (" << plain->body.size() << " bytes)";
}

TEST_F(HttpsServing, RelaysBothWaysOverTls)
{
    Relay relay = open_tls_relay(port_, *vnc_);
    expect_relayed_both_ways_until_the_server_closes(relay.browser, relay.server);
}

TEST_F(HttpsServing, SendsPlainHttpFromAnotherAddressToHttps)
{
    if (veth_link == nullptr) GTEST_SKIP() << no_link_reason;
    const std::string far = veth_link->far_address + ":" + std::to_string(port_);
    auto ask = [](bool tls, const std::string& request) {
        return exchange_from_near_end(*veth_link, port_, tls, request);
    };

    auto page = ask(false, get("/app/ui.js?x=1", far));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 307);
    EXPECT_EQ(page->header("location"), "https://" + far + "/app/ui.js?x=1");
    auto socket = ask(false, "GET /websockify HTTP/1.1\r\nHost: " + far +
                                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://" +
                                 far + "\r\n\r\n");
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->status, 403);
    EXPECT_NE(socket->body.find("https://"), std::string::npos) << socket->body;

    auto over_tls = ask(true, get("/", far));
    ASSERT_TRUE(over_tls);
    EXPECT_EQ(over_tls->status, 200);
}

// --- a VNC server that is not there -------------------------------------------------

TEST(RelayConnectFailure, PrintsTheWindowsErrorAndDropsTheWebSocket)
{
    TempDir dir;
    std::uint16_t port = free_port();
    std::uint16_t nobody = free_port();
    std::string target = "127.0.0.1:" + std::to_string(nobody);
    dir.write("config.toml", config_text(port, target));
    Process pelmora = start_serving(dir.path, port, in_locale("en_US.UTF-8"));

    Connection browser(port);
    browser.send(handshake_request());
    auto answer = read_response(browser, true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 101);
    EXPECT_TRUE(browser.closed_without_data(30s));

    const std::string line_start = "连接到 VNC Server " + target + " 失败: ";
    ASSERT_TRUE(eventually([&] { return line_count(pelmora.out()) >= 5; }, 30s)) << pelmora.out();
    std::string out = pelmora.out();
    std::string last = out.substr(startup_lines(ENGLISH, port, target).size());
    EXPECT_TRUE(last.starts_with(line_start)) << last;
    // WSAECONNREFUSED, with the system's text before it.
    EXPECT_TRUE(last.ends_with(" (os error 10061)\n")) << last;
    EXPECT_GT(last.size(), line_start.size() + std::string(" (os error 10061)\n").size()) << last;
}

}  // namespace
}  // namespace pelmora::test

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!std::filesystem::exists(PELMORA_WINDOWS_EXE)) {
        std::cout << PELMORA_WINDOWS_EXE << " is not built (scripts/build-windows builds it); skipping\n";
        return pelmora::test::SKIPPED;
    }
    // Every Wine process of the run, wineserver first, starts from this
    // thread, and so in its namespace.
    auto link = std::make_unique<pelmora::test::VethLink>();
    std::optional<pelmora::test::InNetns> far_end;
    if (link->problem.empty()) {
        far_end.emplace(link->far_ns);
        pelmora::test::veth_link = link.get();
        std::cout << "in a network namespace of its own, at the far end of a veth link\n";
    } else {
        pelmora::test::no_link_reason = "no address but loopback: " + link->problem;
        if (pelmora::test::own_network_namespace()) {
            std::cout << "in a network namespace of its own\n";
        } else {
            std::cout << "no network namespace of its own: sharing the machine's ports\n";
        }
    }
    pelmora::test::session = new pelmora::test::WineSession;
    testing::AddGlobalTestEnvironment(pelmora::test::session);
    int result = RUN_ALL_TESTS();
    far_end.reset();
    link.reset();
    return result;
}
