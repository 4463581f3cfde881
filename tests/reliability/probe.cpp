// Descriptor limits, runs to the end with their peak memory, and the allocator in use (probe.hpp).
#include "probe.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <grp.h>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "file_contents.hpp"

namespace pelmora::test {

namespace fs = std::filesystem;

std::size_t raise_own_descriptor_limit(std::size_t wanted)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

void limit_descriptors(int pid, std::size_t count)
{
    // Only the soft limit: raising a hard limit again takes a privilege that
    // containers often lack, even for root.
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) {
        throw std::runtime_error(std::string("prlimit: ") + std::strerror(errno));
    }
    limit.rlim_cur = std::min<rlim_t>(count, limit.rlim_max);
    if (::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0) {
        throw std::runtime_error(std::string("prlimit: ") + std::strerror(errno));
    }
}

Finished run_to_end(const fs::path& dir, std::chrono::milliseconds limit, std::optional<unsigned> as_uid)
{
    fs::path out_file = dir.parent_path() / (dir.filename().string() + ".run-out");
    fs::path err_file = dir.parent_path() / (dir.filename().string() + ".run-err");
    std::string out = out_file.string(), err = err_file.string(), where = dir.string();
    std::string executable = PELMORA_EXECUTABLE;
    char* argv[] = {executable.data(), nullptr};

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0 || ::chdir(where.c_str()) != 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        if (as_uid && (::setgroups(0, nullptr) != 0 || ::setgid(*as_uid) != 0 || ::setuid(*as_uid) != 0)) ::_exit(125);
        ::execv(argv[0], argv);
        ::_exit(127);
    }

    Finished finished;
    rusage usage{};
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            finished.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    finished.max_resident_kib = static_cast<std::size_t>(usage.ru_maxrss);  // KiB on Linux
    finished.out = read_file(out_file);
    finished.err = read_file(err_file);
    std::error_code ignored;
    fs::remove(out_file, ignored);
    fs::remove(err_file, ignored);
    return finished;
}

namespace {

bool gdb_call(int pid, std::string_view expression)
{
    if (::access("/usr/bin/gdb", X_OK) != 0) return false;
    std::string command = "/usr/bin/gdb -p " + std::to_string(pid) + " -batch -nx -ex 'call " +
                          std::string(expression) + "' >/dev/null 2>&1 </dev/null";
    return std::system(command.c_str()) == 0;
}

}  // namespace

// gdb's answer to `print EXPRESSION` in the process, as a number, after
// the gdb commands `before`.
std::optional<std::size_t> gdb_print_number(int pid, std::string_view expression,
                                            const std::vector<std::string>& before = {})
{
    if (::access("/usr/bin/gdb", X_OK) != 0) return std::nullopt;
    std::string command = "/usr/bin/gdb -p " + std::to_string(pid) + " -batch -nx";
    for (const std::string& step : before) command += " -ex '" + step + "'";
    command += " -ex 'print " + std::string(expression) + "' 2>/dev/null </dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char piece[512];
    for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, pipe)) > 0;) out.append(piece, n);
    if (::pclose(pipe) != 0) return std::nullopt;
    // The last value gdb numbered: the print's, after any the steps before it printed.
    std::size_t at = out.rfind("\n$");
    if (at == std::string::npos) at = out.rfind("$", 0) == 0 ? 0 : std::string::npos;
    if (at == std::string::npos) return std::nullopt;
    std::size_t equals = out.find(" = ", at);
    if (equals == std::string::npos) return std::nullopt;
    return std::stoul(out.substr(equals + 3));
}

std::optional<std::size_t> heap_in_use(int pid, const fs::path& err_file)
{
    if (built_with_asan()) {
        // AddressSanitizer's allocator stands in for glibc's; it counts the
        // bytes handed out and not freed (quarantined blocks are freed ones).
        return gdb_print_number(pid, "(unsigned long)__sanitizer_get_current_allocated_bytes()");
    }
    if (uses_jemalloc(pid)) {
        // Its statistics are refreshed by writing "epoch", then read through
        // a scratch block in the process. "stats.allocated" still counts the
        // blocks freed into each thread's cache, which jemalloc keeps for the
        // thread's next allocations: those are not the program's, so they
        // come off (4096 is MALLCTL_ARENAS_ALL, every arena merged).
        return gdb_print_number(
            pid, "$b[1] - $b[3] - $b[4]",
            {"set $b = (unsigned long*)malloc(40)", "set $b[0] = 1", "set $b[2] = 8",
             "call (int)mallctl(\"epoch\", 0, 0, $b, 8)",
             "call (int)mallctl(\"stats.allocated\", $b + 1, $b + 2, 0, 0)",
             "call (int)mallctl(\"stats.arenas.4096.tcache_bytes\", $b + 3, $b + 2, 0, 0)",
             "call (int)mallctl(\"stats.arenas.4096.tcache_stashed_bytes\", $b + 4, $b + 2, 0, 0)"});
    }
    if (!gdb_call(pid, "(void)malloc_stats()")) return std::nullopt;
    std::string text = read_file(err_file);
    // The last report's total: "Total (incl. mmap):" then "system bytes" and "in use bytes".
    std::size_t total = text.rfind("Total (incl. mmap):");
    if (total == std::string::npos) return std::nullopt;
    std::size_t in_use = text.find("in use bytes", total);
    if (in_use == std::string::npos) return std::nullopt;
    return std::stoul(text.substr(text.find('=', in_use) + 1));
}

bool uses_jemalloc(int pid)
{
    // glibc has no mallctl: gdb finds one only in a pelmora linked with jemalloc.
    return gdb_print_number(pid, "(unsigned long)&mallctl").has_value();
}

bool trim_heap(int pid)
{
    if (uses_jemalloc(pid)) return gdb_call(pid, "(int)mallctl(\"arena.4096.purge\", 0, 0, 0, 0)");
    return gdb_call(pid, "(int)malloc_trim(0)");
}

std::size_t env_size(const char* name, std::size_t fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') throw std::runtime_error(std::string(name) + " is not a whole number: " + text);
    return static_cast<std::size_t>(value);
}

Connection with_small_send_buffer(std::uint16_t port)
{
    Connection connection(port);
    const int send_buffer = 8192;  // the system doubles it
    if (::setsockopt(connection.fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0) {
        throw std::runtime_error(std::string("SO_SNDBUF: ") + std::strerror(errno));
    }
    return connection;
}

bool send_until_reset(Connection& connection, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) return false;
        if (n < 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string large_head(std::size_t size, bool complete)
{
    std::string head = "GET /mandatory.json HTTP/1.1\r\nHost: localhost\r\n";
    for (std::size_t i = 0; i < 99; ++i)
        head += "X-Pad-" + std::to_string(i) + ": " + std::string(size / 99 - 14, 'h') + "\r\n";
    return complete ? head + "\r\n" : head;
}

}  // namespace pelmora::test
