// The console line for a WebSocket handshake refused for its Host. A user who
// opens the page under a name the relay does not take (a dotted LAN name such
// as mypc.fritz.box) sees only "Failed to connect to server" in noVNC; the
// line says which name it was and the `allowed_hosts` line of config.toml
// that would admit it. Origin refusals get none: those are other sites'
// pages, not a user's mistake. Each name is told at most once a minute, so a
// page that retries, or a peer that makes up names, cannot flood the console.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "process/console_language.hpp"

namespace pelmora {

inline constexpr std::chrono::minutes REFUSED_HOST_INTERVAL{1};
// Names told within the last minute that are remembered; past that, a new
// name is not told (memory stays bounded whatever names a peer sends).
inline constexpr std::size_t REFUSED_HOST_NAMES_KEPT = 1000;

// Made once at start and shared by every connection: the only state the
// router changes, and only on a refusal.
struct RefusedHostNotices {
    ConsoleLanguage language = ConsoleLanguage::english;  // the banner's
    std::mutex mutex;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_told;
};

// Whether a line for `name` is due at `now`; if so, it counts as told then.
bool refused_host_notice_due(RefusedHostNotices& notices, const std::string& name,
                             std::chrono::steady_clock::time_point now);

// The line for `name`, with the `allowed_hosts` line that adds it to those
// config.toml names already.
std::string refused_host_line(std::string_view name, const std::vector<std::string>& allowed_hosts,
                              ConsoleLanguage language);

// Puts the line for `name` on the console (process/console_writer.hpp) when due.
void notice_refused_host(RefusedHostNotices& notices, const std::string& name,
                         const std::vector<std::string>& allowed_hosts);

}  // namespace pelmora
