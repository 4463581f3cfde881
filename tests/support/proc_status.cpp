// A running process's memory, descriptors and CPU time from /proc (proc_status.hpp).
#include "proc_status.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "file_contents.hpp"

namespace pelmora::test {

namespace fs = std::filesystem;

// Matches only a line whose field name is followed directly by ':', so "Vm" does not match
// "VmRSS:". `stoul` skips the leading whitespace and stops at " kB": "VmRSS:   12345 kB" gives
// 12345. Returns nullopt when the file cannot be read or has no such line.
std::optional<std::size_t> status_kib(int pid, std::string_view field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stoul(line.substr(field.size() + 1));
        }
    }
    return std::nullopt;
}

namespace {

std::size_t required_kib(int pid, std::string_view field)
{
    // Turns a missing field into an exception, for the callers that need a number.
    if (auto kib = status_kib(pid, field)) return *kib;
    throw std::runtime_error("no " + std::string(field) + " for process " + std::to_string(pid));
}

}  // namespace

std::size_t resident_kib(int pid)
{
    return required_kib(pid, "VmRSS");
}

std::size_t peak_resident_kib(int pid)
{
    return required_kib(pid, "VmHWM");
}

// The `error_code` form reports a process that has gone, or a listing that fails partway, after
// the loop instead of throwing mid-iteration.
std::size_t open_descriptors(int pid)
{
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    if (error) throw std::runtime_error("cannot list the descriptors of process " + std::to_string(pid));
    return count;
}

// The tcp and tcp6 tables list the sockets of the whole network namespace, not just this process.
// Only inodes that also appear among the process's own descriptors are counted.
std::size_t open_tcp_sockets(int pid)
{
    // The inodes of every TCP socket in the process's network namespace...
    std::set<std::string> tcp_inodes;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string field;
            // After ten successful reads `field` holds the tenth column, the inode; a short line
            // leaves the stream failed and is skipped.
            for (int i = 0; i < 10 && fields >> field; ++i) {}
            if (fields) tcp_inodes.insert(field);  // the tenth column
        }
    }
    // ...that the process holds a descriptor for ("socket:[INODE]").
    std::size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        // A descriptor closed since the listing gives an empty target and is not counted.
        std::error_code unreadable;  // closed meanwhile
        std::string target = fs::read_symlink(it->path(), unreadable).string();
        // "socket:[" is 8 characters and the closing ']' is 1: "socket:[4242]" (13 characters)
        // gives substr(8, 4), which is "4242".
        if (target.starts_with("socket:[") && tcp_inodes.count(target.substr(8, target.size() - 9))) ++count;
    }
    if (error) throw std::runtime_error("cannot list the descriptors of process " + std::to_string(pid));
    return count;
}

// Samples every 20 ms. Each change restarts the quiet period, and the count is returned once it
// has held still for `quiet`, or whatever it is when `limit` runs out.
std::size_t settled_descriptors(int pid, std::chrono::milliseconds quiet, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t count = open_descriptors(pid);
    auto stable_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::size_t now = open_descriptors(pid);
        if (now != count) {
            count = now;
            stable_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stable_since >= quiet) {
            break;
        }
    }
    return count;
}

std::vector<std::string> stat_fields(int pid)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name sits in parentheses and may itself contain spaces or ')', so the split
    // starts after the last ')'. fields[0] is then the third field of the line, the state.
    auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

std::optional<double> cpu_seconds(int pid)
{
    auto fields = stat_fields(pid);
    // Since fields[0] is field 3, field N is at index N-3: utime is at 11 and stime at 12, so at
    // least 13 fields are needed.
    if (fields.size() < 13) return std::nullopt;
    // utime and stime are fields 14 and 15.
    double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    // The times are counted in clock ticks; dividing by the ticks per second gives seconds.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace pelmora::test
