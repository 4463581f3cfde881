// Starting, watching and stopping the processes the tool measures (processes.hpp).
#include "processes.hpp"

#include "common.hpp"
#include "ports.hpp"
#include "proc_status.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

using pelmora::test::stat_fields;

namespace {

// children holds every PID that spawn forked and nobody has reaped yet. spawn adds under the lock,
// and forget removes once waitpid has reaped.
std::mutex children_mutex;
std::vector<pid_t> children;

void forget(pid_t pid)
{
    std::lock_guard lock(children_mutex);
    children.erase(std::remove(children.begin(), children.end(), pid), children.end());
}

}  // namespace

pid_t spawn(const Launch& launch)
{
    // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    for (const auto& add : launch.env) {
        // The name keeps its '=', so adding PATH=… removes PATH but not PATHEXT.
        auto name = add.substr(0, add.find('=') + 1);
        env_strings.erase(std::remove_if(env_strings.begin(), env_strings.end(),
                                         [&](const std::string& s) { return s.rfind(name, 0) == 0; }),
                          env_strings.end());
        // Each addition replaces any variable of that name already there, including one added by
        // an earlier entry.
        env_strings.push_back(add);
    }
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // argv needs non-const char*, and launch is const, so the strings are copied.
    std::vector<std::string> args = launch.argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string out = launch.output.empty() ? "/dev/null" : launch.output;
    // The PID is read before fork, so the child can tell whether its parent changed before prctl
    // took effect.
    pid_t parent = getpid();

    // The lock is held across fork and push_back. stop_all_children on another thread then either
    // sees the new child or runs after it is registered.
    std::lock_guard lock(children_mutex);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Dies with the tool, whatever ends the tool.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the tool died before prctl, no death signal will ever come, and the child has been
        // reparented; it quits instead of running orphaned.
        if (getppid() != parent) _exit(127);
        setpgid(0, 0);  // a Ctrl-C on the tool's terminal is the tool's to handle
        // The tool blocks its stop signals and ignores SIGPIPE; exec would pass both on.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // If the output file cannot be opened, stdout and stderr stay as the tool's own.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (null >= 0) dup2(null, 0);
        // The codes 126 (chdir failed) and 127 (exec failed) come back as the exit status from
        // exit_status_if_ended.
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    children.push_back(pid);
    return pid;
}

// waitpid with WNOHANG returns 0 while the child runs, which gives -1. A signal death maps to 128
// plus the signal, e.g. 137 for SIGKILL, so any ended child gives 0 or more.
int exit_status_if_ended(pid_t pid)
{
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        forget(pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // ECHILD means the PID was already reaped or is not our child; it is dropped from the registry
    // and counts as ended with 0.
    if (r < 0 && errno == ECHILD) {
        forget(pid);
        return 0;
    }
    return -1;
}

// The status is checked before the deadline, so even a zero limit polls once; after that it polls
// every 10 ms.
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int s = exit_status_if_ended(pid);
        if (s >= 0) return s;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int run_to_end(const Launch& launch, std::chrono::milliseconds limit)
{
    pid_t pid = spawn(launch);
    int status = wait_for_exit(pid, limit);
    // On a timeout the child is stopped and reaped, and -1 is still returned.
    if (status < 0) stop(pid);
    return status;
}

void stop(pid_t pid, std::chrono::milliseconds grace)
{
    // This guard matters because a Relay's default pid is -1, and kill(-1, …) would signal every
    // process the tool may signal.
    if (pid <= 0) return;
    // A child that has already ended gets no signal, so a PID the kernel has reused is not hit.
    if (exit_status_if_ended(pid) >= 0) return;
    kill(pid, SIGTERM);
    if (wait_for_exit(pid, grace) >= 0) return;
    kill(pid, SIGKILL);
    // After SIGKILL it waits up to 5 s to reap; the result is not checked.
    wait_for_exit(pid, std::chrono::milliseconds(5000));
}

void stop_all_children()
{
    std::vector<pid_t> left;
    {
        std::lock_guard lock(children_mutex);
        // The list is copied and the lock released before stopping, because stop reaches forget,
        // which takes the same non-recursive mutex.
        left = children;
    }
    for (pid_t pid : left) stop(pid, std::chrono::milliseconds(1000));
}

double process_cpu_seconds(pid_t pid)
{
    return pelmora::test::cpu_seconds(pid).value_or(std::nan(""));
}

double process_tree_cpu_seconds(pid_t pid)
{
    // cutime and cstime (fields 16 and 17) hold the children already waited for.
    auto with_reaped = [](pid_t p) {
        auto f = stat_fields(p);
        if (f.size() < 15) return 0.0;
        // These four fields are user, system, waited-for children's user and children's system
        // time, in clock ticks; 250 ticks at 100 Hz make 2.5 s.
        double ticks = std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14]);
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    };
    // The result is NaN only when the root's stat is unreadable; a child that vanishes mid-scan
    // adds 0.
    if (stat_fields(pid).size() < 15) return std::nan("");
    double total = 0;
    for (pid_t p : with_children(pid)) total += with_reaped(p);
    return total;
}

long rss_kib(pid_t pid)
{
    auto kib = pelmora::test::status_kib(pid, "VmRSS");
    return kib ? static_cast<long>(*kib) : -1;
}

long tree_pss_kib(pid_t pid)
{
    long total = 0;
    for (pid_t p : with_children(pid)) {
        std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Pss:", 0) == 0) total += std::stol(line.substr(4));
    }
    return total;
}

std::vector<pid_t> with_children(pid_t pid)
{
    std::vector<pid_t> all{pid};
    DIR* d = opendir("/proc");
    if (!d) return all;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long p = std::strtol(e->d_name, &end, 10);
        // Only all-digit names are PIDs; entries such as "self" or "net" are skipped.
        if (!end || *end != '\0' || p <= 0) continue;
        auto f = stat_fields(static_cast<pid_t>(p));
        // The PIDs are compared as text against the stat field that with_children treats as the
        // parent PID, so only direct children are found.
        if (f.size() > 1 && f[1] == std::to_string(pid)) all.push_back(static_cast<pid_t>(p));
    }
    closedir(d);
    return all;
}

double thread_cpu_seconds(std::thread& t)
{
    clockid_t id;
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return std::nan("");
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

SchedStat thread_sched_stat(pid_t pid, pid_t tid)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat"));
    double run_ns = 0, waited_ns = 0;
    SchedStat s;
    // schedstat holds run ns, waited ns and slices; an unreadable file leaves all three at 0.
    if (in >> run_ns >> waited_ns >> s.slices) {
        s.run_s = run_ns / 1e9;
        s.waited_s = waited_ns / 1e9;
    }
    return s;
}

SchedStat process_sched_stat(pid_t pid)
{
    SchedStat total;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d) return total;
    while (dirent* e = readdir(d)) {
        // This skips "." and "..".
        if (e->d_name[0] == '.') continue;
        SchedStat t = thread_sched_stat(pid, static_cast<pid_t>(std::atol(e->d_name)));
        total.run_s += t.run_s;
        total.waited_s += t.waited_s;
        total.slices += t.slices;
    }
    closedir(d);
    return total;
}

double cpu_pressure_seconds()
{
    std::istringstream in(read_file("/proc/pressure/cpu"));
    for (std::string word; in >> word;)
        if (word.rfind("total=", 0) == 0) return std::stod(word.substr(6)) / 1e6;
    return std::nan("");
}

std::uint64_t raise_open_file_limit(std::uint64_t want)
{
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur >= want) return lim.rlim_cur;
    // The hard limit is raised only when it is below want, which needs the privilege to raise it.
    rlimit wanted{want, std::max<rlim_t>(want, lim.rlim_max)};
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        // Without the right to raise the hard limit, go as far as it allows.
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    // The limit is re-read, so the caller gets what took effect, not what was asked for.
    getrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur;
}

std::uint16_t free_loopback_port()
{
    return pelmora::test::free_port();
}

bool wait_until_listening(std::uint16_t port, pid_t pid, std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // The child is checked first, so a relay that crashes fails at once instead of after the
        // whole limit.
        if (exit_status_if_ended(pid) >= 0) return false;
        if (pelmora::test::accepts_connections(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    // The condition is always called at least once before any deadline check.
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

long listen_overflows()
{
    std::istringstream in(read_file("/proc/net/netstat"));
    std::string names, values;
    // netstat comes in line pairs, names and then values under the same prefix, and they are
    // walked in step: "TcpExt: … ListenOverflows" over "TcpExt: … 12" gives 12. If the counter is
    // not there, the result is 0.
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        for (std::string key, val; n >> key && v >> val;)
            if (key == "ListenOverflows") return std::stol(val);
    }
    return 0;
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Checking after the write catches a failed open as well as a failed write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace bench
