// config.toml read by the table of its keys, checked and created (app_config.hpp).
#include "app/app_config.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <system_error>

#include <boost/pfr/tuple_size.hpp>
#include <toml++/toml.h>

#include "app/bounded_file.hpp"
#include "platform/platform.hpp"
#include "process/service_failure.hpp"
#include "relay/relay_limits.hpp"
#include "text/utf8.hpp"

namespace pelmora {

namespace {

constexpr std::string_view READ_FAILED = "Failed to read config";
constexpr std::string_view FORMAT_ERROR = "Config format error";
constexpr std::string_view CREATE_FAILED = "Failed to create config";

std::string_view toml_type_name(toml::node_type type)
{
    switch (type) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
    }
}

ConfigReadResult format_error(std::string detail)
{
    return {std::nullopt, std::string(FORMAT_ERROR), std::move(detail)};
}

// `key`, as the descriptions name keys. Appended piece by piece: GCC 12
// warns falsely (-Wrestrict) on "`" + std::string.
std::string quoted(std::string_view key)
{
    std::string text = "`";
    text.append(key).append("`");
    return text;
}

std::string wrong_type(std::string_view key, std::string_view expected, const toml::node& node)
{
    return quoted(key).append(" must be ").append(expected).append(", found ").append(toml_type_name(node.type()));
}

std::string where(const toml::node& node)
{
    const auto& at = node.source().begin;
    return " (line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ")";
}

// An address as the system's own tools write it: no brackets, no zone, an
// IPv4 address in its own form. (The parser would stop at a NUL escape and
// take what came before it.)
std::optional<std::string> read_ip_address(std::string_view key, const toml::node& node,
                                           std::optional<boost::asio::ip::address>& out)
{
    const auto* text = node.as_string();
    if (text == nullptr) return wrong_type(key, "an IP address in a string", node);
    const std::string quoted_key = quoted(key);
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(text->get(), ec);
    if (ec || text->get().find_first_of(std::string_view("%\0", 2)) != std::string::npos) {
        return quoted_key + " must be an IP address such as \"127.0.0.1\" or \"::1\"" + where(node);
    }
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
        return quoted_key + " must give an IPv4 address in its own form (\"" + v4.to_string() + "\")" + where(node);
    }
    out = address;
    return std::nullopt;
}

// The required keys first, in the order a new file has them.
constexpr ConfigKey KEYS[] = {
    {"web_port", ConfigValueKind::integer, &AppConfig::web_port, true, 0, 65535},
    {"vnc_server_addr", ConfigValueKind::text, &AppConfig::vnc_server_addr, true},
    {"auto_open_browser", ConfigValueKind::boolean, &AppConfig::auto_open_browser, true},
    {"vnc_password", ConfigValueKind::text, &AppConfig::vnc_password, true},
    {"language", ConfigValueKind::text, &AppConfig::language, true},
    {"allowed_hosts", ConfigValueKind::host_names, &AppConfig::allowed_hosts},
    {"listen_address", ConfigValueKind::ip_address, &AppConfig::listen_address},
    {"https", ConfigValueKind::boolean, &AppConfig::https},
    {"tls_certificate", ConfigValueKind::file_path, &AppConfig::tls_certificate},
    {"tls_private_key", ConfigValueKind::file_path, &AppConfig::tls_private_key, false, 0, 0, "tls_certificate"},
    {"relay_chunk_size", ConfigValueKind::integer, &AppConfig::relay_chunk_size, false,
     static_cast<std::int64_t>(RELAY_READ_SIZE), static_cast<std::int64_t>(MAX_RELAY_READ_SIZE)},
    {"keepalive_seconds",
     ConfigValueKind::integer,
     &AppConfig::keepalive_seconds,
     false,
     MIN_KEEPALIVE.count(),
     MAX_KEEPALIVE.count(),
     {},
     true},
};

// A member of AppConfig that no key fills would never be read from the file,
// and the fuzz target, which follows this table, would never try it.
static_assert(boost::pfr::tuple_size_v<AppConfig> == std::size(KEYS),
              "every member of AppConfig needs its entry in KEYS");

template <class T>
constexpr bool holds(const ConfigKey& key)
{
    return std::holds_alternative<T AppConfig::*>(key.field);
}

// The member a key's kind can hold its value in.
constexpr bool kind_fits_member(const ConfigKey& key)
{
    switch (key.kind) {
    case ConfigValueKind::integer:
        return (holds<std::uint16_t>(key) && key.low >= 0 && key.high <= 65535) ||
               (holds<std::optional<std::size_t>>(key) && key.low >= 0);
    case ConfigValueKind::boolean: return holds<bool>(key);
    case ConfigValueKind::text:
    case ConfigValueKind::file_path: return holds<std::string>(key);
    case ConfigValueKind::host_names: return holds<std::vector<std::string>>(key);
    case ConfigValueKind::ip_address: return holds<std::optional<boost::asio::ip::address>>(key);
    }
    return false;
}

constexpr bool table_is_sound()
{
    for (std::size_t i = 0; i < std::size(KEYS); ++i) {
        const ConfigKey& key = KEYS[i];
        if (!kind_fits_member(key) || (key.kind == ConfigValueKind::integer && key.low > key.high)) return false;
        bool partner_before = key.both_or_neither_with.empty();
        for (std::size_t j = 0; j < i; ++j) {
            if (KEYS[j].name == key.name || KEYS[j].field == key.field) return false;
            if (KEYS[j].name == key.both_or_neither_with && !KEYS[j].required) partner_before = true;
        }
        if (!partner_before) return false;
    }
    return true;
}
static_assert(table_is_sound(),
              "each key of KEYS names its own member, of a type its kind fits, "
              "and pairs with an optional key before it");

template <class T>
T& member(AppConfig& config, const ConfigKey& key)
{
    return config.*std::get<T AppConfig::*>(key.field);
}

// The value of `key` from `node` into `config`, or what is wrong with it.
std::optional<std::string> read_value(const ConfigKey& key, const toml::node& node, AppConfig& config)
{
    const std::string quoted_key = quoted(key.name);
    switch (key.kind) {
    case ConfigValueKind::integer: {
        const std::string range = std::string(key.zero_is_off ? "0 (off) or " : "") + "an integer from " +
                                  std::to_string(key.low) + " to " + std::to_string(key.high);
        const auto* value = node.as_integer();
        if (value == nullptr) return wrong_type(key.name, range, node);
        const bool off = key.zero_is_off && value->get() == 0;
        if (!off && (value->get() < key.low || value->get() > key.high)) {
            return quoted_key + " must be " + range + ", found " + std::to_string(value->get());
        }
        if (holds<std::uint16_t>(key)) {
            member<std::uint16_t>(config, key) = static_cast<std::uint16_t>(value->get());
        } else {
            member<std::optional<std::size_t>>(config, key) = static_cast<std::size_t>(value->get());
        }
        return std::nullopt;
    }
    case ConfigValueKind::boolean: {
        const auto* value = node.as_boolean();
        if (value == nullptr) return wrong_type(key.name, "true or false", node);
        member<bool>(config, key) = value->get();
        return std::nullopt;
    }
    case ConfigValueKind::text: {
        const auto* value = node.as_string();
        if (value == nullptr) return wrong_type(key.name, "a string", node);
        member<std::string>(config, key) = value->get();
        return std::nullopt;
    }
    case ConfigValueKind::file_path: {
        const auto* value = node.as_string();
        if (value == nullptr) return wrong_type(key.name, "a file path in a string", node);
        // Neither names a file: "" would open the folder, and the system
        // cuts a path at its first NUL, so another file would be opened.
        if (value->get().empty()) return quoted_key + " must be a file path, found an empty string";
        if (value->get().find('\0') != std::string::npos) {
            return quoted_key + " must be a file path, found a string holding U+0000";
        }
        member<std::string>(config, key) = value->get();
        return std::nullopt;
    }
    case ConfigValueKind::host_names: {
        constexpr std::string_view EXPECTED = "an array of host names";
        const auto* names = node.as_array();
        if (names == nullptr) return wrong_type(key.name, EXPECTED, node);
        auto& out = member<std::vector<std::string>>(config, key);
        for (std::size_t i = 0; i < names->size(); ++i) {
            const toml::node& entry = *names->get(i);
            const auto* name = entry.as_string();
            if (name == nullptr) return wrong_type(key.name, EXPECTED, entry) + " as entry " + std::to_string(i + 1);
            out.push_back(name->get());
        }
        return std::nullopt;
    }
    case ConfigValueKind::ip_address:
        return read_ip_address(key.name, node, member<std::optional<boost::asio::ip::address>>(config, key));
    }
    return quoted(key.name).append(" has a kind this reader does not know");
}

}  // namespace

std::span<const ConfigKey> config_keys()
{
    return KEYS;
}

ConfigReadResult parse_config(std::string_view bytes)
{
    if (std::size_t bad = first_invalid_utf8(bytes); bad != std::string_view::npos) {
        return {std::nullopt, std::string(READ_FAILED),
                "config.toml is not valid UTF-8 text (byte offset " + std::to_string(bad) + "); save it as UTF-8"};
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);

    toml::table root;
    try {
        root = toml::parse(bytes, CONFIG_FILE_NAME);
    } catch (const toml::parse_error& error) {
        const auto& where = error.source().begin;
        return format_error(std::string(error.description()) + " (line " + std::to_string(where.line) + ", column " +
                            std::to_string(where.column) + ")");
    }

    // An optional key is read only when present, so a file of the five
    // required keys means what it always did.
    AppConfig config;
    for (const ConfigKey& key : KEYS) {
        if (const toml::node* node = root.get(key.name)) {
            if (auto error = read_value(key, *node, config)) return format_error(*error);
        } else if (key.required) {
            return format_error("missing key " + quoted(key.name));
        }
        if (!key.both_or_neither_with.empty()) {
            const std::string_view first = key.both_or_neither_with;
            const bool first_set = root.get(first) != nullptr;
            if (first_set != (root.get(key.name) != nullptr)) {
                const std::string_view set = first_set ? first : key.name;
                const std::string_view unset = first_set ? key.name : first;
                return format_error(
                    quoted(set).append(" is set without ").append(quoted(unset)).append("; set both or neither"));
            }
        }
    }
    return {std::move(config), {}, {}};
}

namespace {

// key = "value": the values written are the defaults and a language name,
// plain text that a TOML basic string holds without escapes (the unit test
// reads the text back).
void append_string_line(std::string& text, std::string_view key, std::string_view value)
{
    text.append(key).append(" = \"").append(value).append("\"\n");
}

}  // namespace

std::string render_default_config(std::string_view language)
{
    // The five settings in their declared order, with AppConfig's defaults;
    // the optional keys stay out of a new file.
    const AppConfig defaults;
    std::string text = "web_port = " + std::to_string(defaults.web_port) + "\n";
    append_string_line(text, "vnc_server_addr", defaults.vnc_server_addr);
    text.append("auto_open_browser = ").append(defaults.auto_open_browser ? "true" : "false").append("\n");
    append_string_line(text, "vnc_password", defaults.vnc_password);
    append_string_line(text, "language", language);
    return text;
}

std::string ui_language_from(const std::optional<std::string_view>& first_preferred)
{
    return first_preferred && first_preferred->starts_with("zh") ? "zh" : "en";
}

std::string detect_ui_language()
{
    auto names = platform::preferred_ui_languages();
    if (names.empty()) return ui_language_from(std::nullopt);
    return ui_language_from(names.front());
}

namespace {

std::error_code last_errno()
{
    return {errno != 0 ? errno : EIO, std::generic_category()};
}

bool config_present()
{
    // Any entry counts, a directory too; a failed query counts as absent.
    std::error_code error;
    auto status = std::filesystem::status(std::filesystem::path(CONFIG_FILE_NAME), error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

// Five short settings fit in a few hundred bytes. A file far beyond that is
// not a configuration, and reading it whole would cost its size in memory
// (several times over while it is parsed), so it is refused unread.
constexpr std::size_t MAX_CONFIG_BYTES = 1024 * 1024;

std::string read_whole_file_or_die()
{
    BoundedRead read = read_bounded_file(std::filesystem::path(CONFIG_FILE_NAME), MAX_CONFIG_BYTES);
    if (read.too_large) {
        fatal_service_failure(READ_FAILED, "config.toml is larger than 1 MiB; it should hold five short settings");
    }
    if (read.error) fatal_service_failure(READ_FAILED, read.error);
    return std::move(*read.bytes);
}

}  // namespace

AppConfig load_or_create_config()
{
    if (config_present()) {
        auto result = parse_config(read_whole_file_or_die());
        if (!result.config) fatal_service_failure(result.message, result.detail);
        return std::move(*result.config);
    }

    AppConfig defaults;
    defaults.language = detect_ui_language();
    std::string text = render_default_config(defaults.language);
    std::string path(CONFIG_FILE_NAME);
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) fatal_service_failure(CREATE_FAILED, last_errno());
    std::size_t written = std::fwrite(text.data(), 1, text.size(), file);
    if (written != text.size()) {
        auto error = last_errno();
        std::fclose(file);
        fatal_service_failure(CREATE_FAILED, error);
    }
    if (std::fclose(file) != 0) fatal_service_failure(CREATE_FAILED, last_errno());
    return defaults;
}

}  // namespace pelmora
