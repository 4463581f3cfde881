// config.toml: the settings of pelmora (five required keys and the optional
// `allowed_hosts`, `listen_address`, `https`, `tls_certificate`,
// `tls_private_key`, `relay_chunk_size` and `keepalive_seconds`), the table
// of its keys, read once at start or created with defaults on the first start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace pelmora {

struct AppConfig {
    std::uint16_t web_port = 6080;
    std::string vnc_server_addr = "127.0.0.1:5900";
    bool auto_open_browser = true;
    std::string vnc_password;
    std::string language;
    // Optional: further names the WebSocket endpoint answers to (the Host
    // rule in origin_policy.hpp). Never written to a new file.
    std::vector<std::string> allowed_hosts;
    // Optional: the one address to listen on (open_listener() in
    // connection/listener.hpp says what listens beside it); none: every IPv4
    // interface. Never written to a new file.
    std::optional<boost::asio::ip::address> listen_address;
    // Optional: TLS on `web_port` beside plain HTTP. Never written to a new file.
    bool https = false;
    // Optional, both or neither: the user's own certificate (PEM, the chain
    // may follow it) and its private key, as written (relative to the
    // folder); empty for neither, and then one of our own is made.
    std::string tls_certificate;
    std::string tls_private_key;
    // Optional: the most one message to the browser may carry, from
    // RELAY_READ_SIZE to MAX_RELAY_READ_SIZE (relay/relay_limits.hpp); none:
    // every read of up to RELAY_READ_SIZE is one message. Never written to a
    // new file.
    std::optional<std::size_t> relay_chunk_size;
    // Optional: seconds of silence towards the browser after which it is sent
    // an empty Ping, 0 (off, as when absent) or MIN_KEEPALIVE to MAX_KEEPALIVE
    // (relay/relay_target.hpp). Never written to a new file.
    std::optional<std::size_t> keepalive_seconds;

    bool operator==(const AppConfig&) const = default;
};

// What a key's value must be; the reader's refusal says it in these words.
enum class ConfigValueKind {
    integer,     // an integer from ConfigKey::low to ConfigKey::high (or 0: zero_is_off)
    boolean,     // true or false
    text,        // any string
    file_path,   // a string naming a file: not empty, no U+0000
    host_names,  // an array of strings
    ip_address,  // one IP address in a string, as the system's tools write it
};

// Where a key's value goes in AppConfig.
using ConfigField = std::variant<std::uint16_t AppConfig::*, std::optional<std::size_t> AppConfig::*, bool AppConfig::*,
                                 std::string AppConfig::*, std::vector<std::string> AppConfig::*,
                                 std::optional<boost::asio::ip::address> AppConfig::*>;

// One key of config.toml. The reader reads the keys in the table's order, so
// a file with several faults is told about the first; an optional key keeps
// AppConfig's default when it is absent.
struct ConfigKey {
    std::string_view name;
    ConfigValueKind kind;
    ConfigField field;
    bool required = false;
    std::int64_t low = 0;   // integer only
    std::int64_t high = 0;  // integer only
    // Set on the second key of a pair that is given both or neither (a
    // certificate and its key): the first one's name.
    std::string_view both_or_neither_with = {};
    // Integer only: 0 is taken too, as "off", beside low to high.
    bool zero_is_off = false;
};

// Every key the reader takes, one entry per member of AppConfig (checked
// when app_config.cpp is compiled); the fuzz target's oracle and its
// dictionary follow it too.
std::span<const ConfigKey> config_keys();

inline constexpr std::string_view CONFIG_FILE_NAME = "config.toml";

// What reading a config file's bytes gave: a complete AppConfig, or the
// fatal message ("Failed to read config" / "Config format error") with a
// description a user can act on.
struct ConfigReadResult {
    std::optional<AppConfig> config;
    std::string message;
    std::string detail;
};

// Applies the reading rules to the raw bytes of a config file.
ConfigReadResult parse_config(std::string_view bytes);

// The exact text written when config.toml is created.
std::string render_default_config(std::string_view language);

// "zh" when the first preferred UI language name starts with "zh", else "en".
std::string ui_language_from(const std::optional<std::string_view>& first_preferred);
std::string detect_ui_language();

// Loads ./config.toml or creates it; ends the process with a fatal start-up
// failure on any error.
AppConfig load_or_create_config();

}  // namespace pelmora
