// The processes the tool starts (pelmora, websockify, nginx, wrk, node), the
// ports they listen on, and what /proc says about them. Every child is registered, so that a stop of the tool for any
// reason, the time limit included, still stops each one by its PID.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "file_contents.hpp"

namespace bench {

struct Launch {
    std::vector<std::string> argv;
    std::string cwd;               // empty: the tool's own
    std::string output;            // stdout and stderr go here; empty: /dev/null
    std::vector<std::string> env;  // NAME=VALUE added to the tool's environment
};

pid_t spawn(const Launch& launch);

// Starts the command and waits for it to end, at most `limit` (then stops
// it): its exit status, or -1 when it had to be stopped.
int run_to_end(const Launch& launch, std::chrono::milliseconds limit);

// SIGTERM, then SIGKILL after `grace`; reaps the child. Safe on a child that
// has already ended.
void stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

// Stops every child still registered (used on the way out, in any way out).
void stop_all_children();

// The child's exit status once it has ended; -1 while it runs.
int exit_status_if_ended(pid_t pid);

// Waits for the child to end, at most `limit`; its exit status or -1.
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

// User plus system CPU time of a process (all its threads), from /proc/PID/stat.
double process_cpu_seconds(pid_t pid);

// The same for a server that forks a child per connection (websockify): the
// process, the children it has reaped and the children still running.
double process_tree_cpu_seconds(pid_t pid);

// Resident set size from /proc/PID/status, in KiB; -1 when unreadable.
long rss_kib(pid_t pid);

// Proportional set size (shared pages split among their sharers) of the
// process and its direct children together, in KiB: the memory of a server
// that forks per connection, without counting the pages they share N times.
long tree_pss_kib(pid_t pid);

// The process and its direct children (nginx's workers).
std::vector<pid_t> with_children(pid_t pid);

double thread_cpu_seconds(std::thread& t);

// What the scheduler tells of a thread (/proc/PID/task/TID/schedstat): time
// on a CPU, time it was runnable and waited for one, time slices it ran.
struct SchedStat {
    double run_s = 0, waited_s = 0;
    std::uint64_t slices = 0;
};
SchedStat thread_sched_stat(pid_t pid, pid_t tid);
// Summed over the threads of the process.
SchedStat process_sched_stat(pid_t pid);
// Time in which at least one task of the machine waited for a CPU
// (/proc/pressure/cpu, "some"), seconds; NaN without pressure accounting.
double cpu_pressure_seconds();

// Raises the soft (and, when allowed, the hard) limit on open files to at
// least `want`; gives the soft limit in force afterwards. Children inherit it.
std::uint64_t raise_open_file_limit(std::uint64_t want);

// A port that was free on 127.0.0.1 a moment ago.
std::uint16_t free_loopback_port();

// True once 127.0.0.1:port accepts a connection; false when `pid` ends first
// or the time runs out.
bool wait_until_listening(std::uint16_t port, pid_t pid, std::chrono::milliseconds limit);

// Polls `condition` every 5 ms; false when it still fails after `limit`.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Connections the kernel dropped because a listen queue was full, machine-wide
// (TcpExt ListenOverflows): a dropped handshake costs its client a
// retransmission a second later.
long listen_overflows();

// The whole file; shared with the tests.
using pelmora::test::read_file;
void write_file(const std::string& path, const std::string& text);

}  // namespace bench
