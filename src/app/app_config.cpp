// config.toml read, checked and created (app_config.hpp).
#include "app/app_config.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <toml++/toml.h>

#include "app/service_failure.hpp"
#include "platform/platform.hpp"
#include "relay/relay.hpp"
#include "relay/relay_target.hpp"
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

std::string wrong_type(std::string_view key, std::string_view expected, const toml::node& node)
{
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "`" + std::string.
    std::string text = "`";
    text.append(key).append("` must be ").append(expected).append(", found ").append(toml_type_name(node.type()));
    return text;
}

std::string where(const toml::node& node)
{
    const auto& at = node.source().begin;
    return " (line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ")";
}

// An address as the system's own tools write it: no brackets, no zone, an
// IPv4 address in its own form. (The parser would stop at a NUL escape and
// take what came before it.)
std::optional<std::string> read_listen_address(const toml::node& node, AppConfig& config)
{
    constexpr std::string_view KEY = "listen_address";
    const auto* text = node.as_string();
    if (text == nullptr) return wrong_type(KEY, "an IP address in a string", node);
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(text->get(), ec);
    if (ec || text->get().find_first_of(std::string_view("%\0", 2)) != std::string::npos) {
        return "`listen_address` must be an IP address such as \"127.0.0.1\" or \"::1\"" + where(node);
    }
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
        return "`listen_address` must give an IPv4 address in its own form (\"" + v4.to_string() + "\")" + where(node);
    }
    config.listen_address = address;
    return std::nullopt;
}

}  // namespace

ConfigReadResult parse_config(std::string_view bytes)
{
    if (std::size_t bad = first_invalid_utf8(bytes); bad != std::string_view::npos) {
        return {std::nullopt, std::string(READ_FAILED),
                "config.toml is not valid UTF-8 text (byte offset " + std::to_string(bad) +
                    "); save it as UTF-8"};
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);

    toml::table root;
    try {
        root = toml::parse(bytes, CONFIG_FILE_NAME);
    } catch (const toml::parse_error& error) {
        const auto& where = error.source().begin;
        return format_error(std::string(error.description()) + " (line " + std::to_string(where.line) +
                            ", column " + std::to_string(where.column) + ")");
    }

    // Fields in declared order, so the first missing key is the one reported.
    AppConfig config;
    const toml::node* node = root.get("web_port");
    if (node == nullptr) return format_error("missing key `web_port`");
    const auto* port = node->as_integer();
    if (port == nullptr) return format_error(wrong_type("web_port", "an integer from 0 to 65535", *node));
    if (port->get() < 0 || port->get() > 65535) {
        return format_error("`web_port` must be an integer from 0 to 65535, found " + std::to_string(port->get()));
    }
    config.web_port = static_cast<std::uint16_t>(port->get());

    auto read_string = [&](std::string_view key, std::string& out) -> std::optional<std::string> {
        const toml::node* n = root.get(key);
        if (n == nullptr) return "missing key `" + std::string(key) + "`";
        const auto* s = n->as_string();
        if (s == nullptr) return wrong_type(key, "a string", *n);
        out = s->get();
        return std::nullopt;
    };

    if (auto error = read_string("vnc_server_addr", config.vnc_server_addr)) return format_error(*error);

    node = root.get("auto_open_browser");
    if (node == nullptr) return format_error("missing key `auto_open_browser`");
    const auto* open = node->as_boolean();
    if (open == nullptr) return format_error(wrong_type("auto_open_browser", "true or false", *node));
    config.auto_open_browser = open->get();

    if (auto error = read_string("vnc_password", config.vnc_password)) return format_error(*error);
    if (auto error = read_string("language", config.language)) return format_error(*error);

    // Read only when present, so a file of the five keys means what it always did.
    if (const toml::node* hosts = root.get("allowed_hosts")) {
        constexpr std::string_view EXPECTED = "an array of host names";
        const auto* names = hosts->as_array();
        if (names == nullptr) return format_error(wrong_type("allowed_hosts", EXPECTED, *hosts));
        for (std::size_t i = 0; i < names->size(); ++i) {
            const toml::node& entry = *names->get(i);
            const auto* name = entry.as_string();
            if (name == nullptr) {
                return format_error(wrong_type("allowed_hosts", EXPECTED, entry) + " as entry " + std::to_string(i + 1));
            }
            config.allowed_hosts.push_back(name->get());
        }
    }
    if (const toml::node* address = root.get("listen_address")) {
        if (auto error = read_listen_address(*address, config)) return format_error(*error);
    }

    if (const toml::node* https = root.get("https")) {
        const auto* on = https->as_boolean();
        if (on == nullptr) return format_error(wrong_type("https", "true or false", *https));
        config.https = on->get();
    }
    auto read_path = [&](std::string_view key, std::string& out) -> std::optional<std::string> {
        const toml::node* n = root.get(key);
        if (n == nullptr) return std::nullopt;
        const auto* s = n->as_string();
        if (s == nullptr) return wrong_type(key, "a file path in a string", *n);
        // Neither names a file: "" would open the folder, and the system
        // cuts a path at its first NUL, so another file would be opened.
        if (s->get().empty()) return "`" + std::string(key) + "` must be a file path, found an empty string";
        if (s->get().find('\0') != std::string::npos) {
            return "`" + std::string(key) + "` must be a file path, found a string holding U+0000";
        }
        out = s->get();
        return std::nullopt;
    };
    if (auto error = read_path("tls_certificate", config.tls_certificate)) return format_error(*error);
    if (auto error = read_path("tls_private_key", config.tls_private_key)) return format_error(*error);
    if (config.tls_certificate.empty() != config.tls_private_key.empty()) {
        return format_error(config.tls_certificate.empty()
                                ? "`tls_private_key` is set without `tls_certificate`; set both or neither"
                                : "`tls_certificate` is set without `tls_private_key`; set both or neither");
    }
    if (const toml::node* chunk = root.get("relay_chunk_size")) {
        const std::string range =
            "an integer from " + std::to_string(RELAY_CHUNK_SIZE) + " to " + std::to_string(MAX_RELAY_CHUNK_SIZE);
        const auto* size = chunk->as_integer();
        if (size == nullptr) return format_error(wrong_type("relay_chunk_size", range, *chunk));
        if (size->get() < static_cast<std::int64_t>(RELAY_CHUNK_SIZE) ||
            size->get() > static_cast<std::int64_t>(MAX_RELAY_CHUNK_SIZE)) {
            return format_error("`relay_chunk_size` must be " + range + ", found " + std::to_string(size->get()));
        }
        config.relay_chunk_size = static_cast<std::size_t>(size->get());
    }
    if (const toml::node* keepalive = root.get("keepalive_seconds")) {
        const std::string range = "0 (off) or an integer from " + std::to_string(MIN_KEEPALIVE.count()) + " to " +
                                  std::to_string(MAX_KEEPALIVE.count());
        const auto* seconds = keepalive->as_integer();
        if (seconds == nullptr) return format_error(wrong_type("keepalive_seconds", range, *keepalive));
        const std::int64_t value = seconds->get();
        if (value != 0 && (value < MIN_KEEPALIVE.count() || value > MAX_KEEPALIVE.count())) {
            return format_error("`keepalive_seconds` must be " + range + ", found " + std::to_string(value));
        }
        config.keepalive_seconds = static_cast<std::uint32_t>(value);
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
    std::string path(CONFIG_FILE_NAME);
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) fatal_service_failure(READ_FAILED, last_errno());
    std::string bytes;
    char chunk[65536];
    for (;;) {
        errno = 0;
        std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
        bytes.append(chunk, n);
        if (bytes.size() > MAX_CONFIG_BYTES) {
            std::fclose(file);
            fatal_service_failure(READ_FAILED, "config.toml is larger than 1 MiB; it should hold five short settings");
        }
        if (n < sizeof chunk) {
            if (std::ferror(file)) {
                auto error = last_errno();
                std::fclose(file);
                fatal_service_failure(READ_FAILED, error);
            }
            break;
        }
    }
    std::fclose(file);
    return bytes;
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
