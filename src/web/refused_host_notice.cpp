// The refused-Host line and how often it is told (refused_host_notice.hpp).
#include "web/refused_host_notice.hpp"

#include <cstdio>

#include "process/console_writer.hpp"

namespace pelmora {

namespace {

// A TOML basic string: config.toml's names may hold anything TOML allows.
std::string toml_quoted(std::string_view text)
{
    std::string quoted = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + '"';
}

}  // namespace

bool refused_host_notice_due(RefusedHostNotices& notices, const std::string& name,
                             std::chrono::steady_clock::time_point now)
{
    // One lock over the lookup and the update, so two connections refused for the same name at
    // once cannot both be told.
    std::lock_guard lock(notices.mutex);
    auto& told = notices.last_told;
    if (auto found = told.find(name); found != told.end()) {
        // A name refused within the interval keeps its old time, so a page retrying every ten
        // seconds is told once a minute, counted from the last line.
        if (now - found->second < REFUSED_HOST_INTERVAL) return false;
        found->second = now;
        return true;
    }
    // With the table full, names older than the interval are dropped; if all are still fresh, the
    // new name is neither told nor kept.
    if (told.size() >= REFUSED_HOST_NAMES_KEPT) {
        std::erase_if(told, [now](const auto& entry) { return now - entry.second >= REFUSED_HOST_INTERVAL; });
        if (told.size() >= REFUSED_HOST_NAMES_KEPT) return false;
    }
    told.emplace(name, now);
    return true;
}

std::string refused_host_line(std::string_view name, const std::vector<std::string>& allowed_hosts,
                              ConsoleLanguage language)
{
    std::string setting = "allowed_hosts = [";
    // Names already allowed come first, then the refused one: with ["a.lan"] and "pc.box" the
    // setting reads allowed_hosts = ["a.lan", "pc.box"].
    for (const std::string& host : allowed_hosts) setting += toml_quoted(host) + ", ";
    setting += toml_quoted(name) + "]";
    if (language == ConsoleLanguage::chinese) {
        return "已拒绝主机名 " + std::string(name) +
               " 的 WebSocket 连接; 如需允许, 请在 config.toml 中写入: " + setting;
    }
    return "WebSocket refused for the host name " + std::string(name) +
           "; to allow it, put this line in config.toml: " + setting;
}

void notice_refused_host(RefusedHostNotices& notices, const std::string& name,
                         const std::vector<std::string>& allowed_hosts)
{
    if (!refused_host_notice_due(notices, name, std::chrono::steady_clock::now())) return;
    post_console_line(refused_host_line(name, allowed_hosts, notices.language));
}

}  // namespace pelmora
