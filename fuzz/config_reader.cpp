// Any bytes as config.toml: parse_config gives a complete AppConfig or one of
// its two read failures, and agrees with a direct reading of the same text by
// toml++ on which one and why.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>

#include <toml++/toml.h>

#include "app/app_config.hpp"

namespace {

using pelmora::AppConfig;
using pelmora::ConfigReadResult;

[[noreturn]] void broken(const char* what, const ConfigReadResult& result)
{
    std::fprintf(stderr, "invariant broken: %s\n  message: %s\n  detail: %s\n", what, result.message.c_str(),
                 result.detail.c_str());
    std::abort();
}

// Decodes code points instead of checking byte classes, so it shares no logic
// with the reader's own check.
bool is_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        unsigned lead = byte(i);
        std::size_t extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 9;
        if (extra == 9 || extra > text.size() - i - 1) return false;
        std::uint32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

constexpr std::string_view KEYS[] = {"web_port", "vnc_server_addr", "auto_open_browser", "vnc_password", "language"};

// An IPv4 or IPv6 address as inet_pton takes it, whole, and not an IPv4
// address in IPv6 form.
bool is_listen_address(const std::string& text)
{
    if (text.size() != std::strlen(text.c_str())) return false;
    unsigned char bytes[16];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return true;
    if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
    static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(bytes, MAPPED, sizeof MAPPED) != 0;
}

// The first of the five keys, in declared order, that is missing or of the
// wrong kind, then `allowed_hosts` when it is there and not an array of
// strings, then `listen_address` when it is there and not an address, then
// `keepalive_seconds` when it is there and neither 0 nor 5 to 3600; empty
// when all are fine.
std::string_view first_bad_key(const toml::table& root)
{
    for (std::string_view key : KEYS) {
        const toml::node* node = root.get(key);
        if (node == nullptr) return key;
        if (key == "web_port") {
            const auto* port = node->as_integer();
            if (port == nullptr || port->get() < 0 || port->get() > 65535) return key;
        } else if (key == "auto_open_browser") {
            if (!node->is_boolean()) return key;
        } else if (!node->is_string()) {
            return key;
        }
    }
    if (const toml::node* hosts = root.get("allowed_hosts")) {
        const toml::array* names = hosts->as_array();
        if (names == nullptr) return "allowed_hosts";
        for (const toml::node& name : *names) {
            if (!name.is_string()) return "allowed_hosts";
        }
    }
    if (const toml::node* address = root.get("listen_address")) {
        const auto* text = address->as_string();
        if (text == nullptr || !is_listen_address(text->get())) return "listen_address";
    }
    if (const toml::node* keepalive = root.get("keepalive_seconds")) {
        const auto* seconds = keepalive->as_integer();
        if (seconds == nullptr || (seconds->get() != 0 && (seconds->get() < 5 || seconds->get() > 3600))) {
            return "keepalive_seconds";
        }
    }
    return {};
}

bool same(const AppConfig& a, const AppConfig& b)
{
    return a.web_port == b.web_port && a.vnc_server_addr == b.vnc_server_addr &&
           a.auto_open_browser == b.auto_open_browser && a.vnc_password == b.vnc_password && a.language == b.language &&
           a.allowed_hosts == b.allowed_hosts && a.listen_address == b.listen_address;
}

// A TOML basic string that spells every byte outside printable ASCII as an
// escape, so reading it back exercises the reader's escape decoding.
std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += n;
        char escape[16];
        std::snprintf(escape, sizeof escape, cp > 0xFFFF ? "\\U%08X" : "\\u%04X", static_cast<unsigned>(cp));
        out += escape;
    }
    return out + "\"";
}

// The loaded values written out again, in another order and spelling.
std::string rendered(const AppConfig& config)
{
    std::string optional_keys;
    if (!config.allowed_hosts.empty()) {
        optional_keys = "allowed_hosts = [";
        for (const auto& name : config.allowed_hosts) optional_keys += "\n  " + quoted(name) + ",";
        optional_keys += "\n]\n";
    }
    if (config.listen_address) optional_keys += "listen_address = '" + config.listen_address->to_string() + "'\n";
    return "language = " + quoted(config.language) + "\r\n# again\nvnc_password = " + quoted(config.vnc_password) +
           "\nauto_open_browser = " + (config.auto_open_browser ? "true" : "false") +
           "\nvnc_server_addr = " + quoted(config.vnc_server_addr) +
           "\nweb_port = " + std::to_string(config.web_port) + "\n" + optional_keys;
}

// toml++ 3.3.0 (Debian 12) reaches __builtin_unreachable in
// is_non_ascii_horizontal_whitespace for code points between U+00A1 and
// U+FEFE whose 1018-wide block its table marks as holding whitespace but whose
// switch has no case for it (for example U+00E9 or U+FEFB where whitespace may
// stand). That is the library's own undefined behaviour, outside pelmora, and
// it would stop every run here; such texts are left out. How the program
// itself answers them is checked from the outside (tests/reliability).
bool reaches_toml_unreachable(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
        i += n;
        if (cp < 0xA0 || cp > 0xFEFF || cp == 0xA0 || cp == 0x3000 || cp == 0xFEFF) continue;
        std::uint64_t block = (cp - 0xA0) / 0x3FA;
        bool table_says_maybe = ((1ull << block) & 0x7FFFFFFFFFFFF75Eull) == 0;
        if (table_says_maybe && block != 5 && block != 7) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (is_utf8(bytes) && reaches_toml_unreachable(bytes)) return -1;  // not kept in the corpus
    ConfigReadResult result = pelmora::parse_config(bytes);

    if (result.config) {
        if (!result.message.empty() || !result.detail.empty()) broken("a loaded config also carries a failure", result);
    } else {
        if (result.message != "Failed to read config" && result.message != "Config format error") {
            broken("unknown failure message", result);
        }
        if (result.detail.empty()) broken("a failure without a description", result);
    }

    bool utf8 = is_utf8(bytes);
    if (!utf8) {
        if (result.message != "Failed to read config") broken("bytes that are not UTF-8 were not refused as such", result);
        return 0;
    }
    if (result.message == "Failed to read config") broken("UTF-8 text refused as unreadable", result);

    std::string_view text = bytes;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::optional<toml::table> parsed;
    try {
        parsed = toml::parse(text);
    } catch (const toml::parse_error&) {
        if (result.config) broken("text toml++ refuses was loaded", result);
        return 0;
    }
    const toml::table& root = *parsed;

    std::string_view bad = first_bad_key(root);
    if (!bad.empty()) {
        if (result.config) broken("a config with a missing or mistyped key was loaded", result);
        // The first failing key in declared order is the one the user is told about.
        if (result.detail.find("`" + std::string(bad) + "`") == std::string::npos) {
            broken("the description names another key than the first bad one", result);
        }
        return 0;
    }

    if (!result.config) broken("a complete config was refused", result);
    const AppConfig& config = *result.config;
    AppConfig expected;
    expected.web_port = static_cast<std::uint16_t>(root["web_port"].value<std::int64_t>().value());
    expected.vnc_server_addr = root["vnc_server_addr"].value<std::string>().value();
    expected.auto_open_browser = root["auto_open_browser"].value<bool>().value();
    expected.vnc_password = root["vnc_password"].value<std::string>().value();
    expected.language = root["language"].value<std::string>().value();
    if (const toml::array* names = root["allowed_hosts"].as_array()) {
        for (const auto& name : *names) expected.allowed_hosts.push_back(name.value<std::string>().value());
    }
    if (auto address = root["listen_address"].value<std::string>()) {
        expected.listen_address = boost::asio::ip::make_address(*address);
    }
    if (!same(config, expected)) broken("loaded values differ from the text's", result);

    // What was loaded, written out again, loads to the same values.
    ConfigReadResult again = pelmora::parse_config(rendered(config));
    if (!again.config || !same(*again.config, config)) broken("a loaded config does not survive a round trip", again);
    return 0;
}
