// What /proc tells about a running process: its memory, descriptors and CPU
// time, read the same way by the tests and the bench.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::test {

// A KiB field of /proc/PID/status ("VmRSS", "VmHWM"); nullopt when the
// process or the field is not there.
std::optional<std::size_t> status_kib(int pid, std::string_view field);

// VmRSS and VmHWM; these throw when the process is not there.
std::size_t resident_kib(int pid);
std::size_t peak_resident_kib(int pid);

// Entries of /proc/PID/fd: every descriptor the process holds.
std::size_t open_descriptors(int pid);

// Those of them that are TCP sockets (a relay's two ends, the listeners),
// leaving out what else the process may hold for a while, such as a name
// lookup's UDP socket.
std::size_t open_tcp_sockets(int pid);

// Waits until the descriptor count of `pid` stops changing for `quiet` (or
// `limit` passes) and returns it.
std::size_t settled_descriptors(int pid, std::chrono::milliseconds quiet = std::chrono::milliseconds(500),
                                std::chrono::milliseconds limit = std::chrono::seconds(10));

// The fields of /proc/PID/stat after the command name (which may hold blanks
// and parentheses): [0] is field 3, the state. Empty when unreadable.
std::vector<std::string> stat_fields(int pid);

// User plus system CPU time the process (all its threads) has used, in
// seconds; nullopt when unreadable.
std::optional<double> cpu_seconds(int pid);

}  // namespace pelmora::test
