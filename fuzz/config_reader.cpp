// Any bytes as config.toml: parse_config gives a complete AppConfig or one of
// its two read failures, and agrees with a direct reading of the same text by
// toml++ on which one and why. What each key must hold comes from the
// reader's table of keys (config_keys()); how it is checked here is this
// file's own, so a key added to the table is fuzzed with no change here, and
// a new kind of value or a new type of member stops this file's build until
// it is handled below.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <arpa/inet.h>

#include <toml++/toml.h>

#include "app/app_config.hpp"

namespace {

using pelmora::AppConfig;
using pelmora::ConfigKey;
using pelmora::ConfigReadResult;
using pelmora::ConfigValueKind;

// A kind of value added to the table without a check here is a build error.
#pragma GCC diagnostic error "-Wswitch"

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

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
        std::size_t extra = lead < 0x80           ? 0
                            : (lead >> 5) == 0x6  ? 1
                            : (lead >> 4) == 0xE  ? 2
                            : (lead >> 3) == 0x1E ? 3
                                                  : 9;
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

// Whether `node` is a value of the key's kind.
bool fits(const ConfigKey& key, const toml::node& node)
{
    switch (key.kind) {
    case ConfigValueKind::integer: {
        const auto* number = node.as_integer();
        return number != nullptr &&
               ((number->get() >= key.low && number->get() <= key.high) || (key.zero_is_off && number->get() == 0));
    }
    case ConfigValueKind::boolean: return node.is_boolean();
    case ConfigValueKind::text: return node.is_string();
    case ConfigValueKind::file_path: {
        const auto* text = node.as_string();
        return text != nullptr && !text->get().empty() && text->get().find('\0') == std::string::npos;
    }
    case ConfigValueKind::host_names: {
        const toml::array* names = node.as_array();
        if (names == nullptr) return false;
        for (const toml::node& name : *names) {
            if (!name.is_string()) return false;
        }
        return true;
    }
    case ConfigValueKind::ip_address: {
        const auto* text = node.as_string();
        return text != nullptr && is_listen_address(text->get());
    }
    }
    std::abort();
}

// The first key, in the table's order, that is missing though required, of
// the wrong kind, or the second of a pair given without the first (or the
// other way round); empty when all are fine.
std::string_view first_bad_key(const toml::table& root)
{
    for (const ConfigKey& key : pelmora::config_keys()) {
        const toml::node* node = root.get(key.name);
        if (node == nullptr ? key.required : !fits(key, *node)) return key.name;
        if (!key.both_or_neither_with.empty() && (root.get(key.both_or_neither_with) == nullptr) != (node == nullptr)) {
            return key.name;
        }
    }
    return {};
}

// What the reader should have loaded from a text every key of which fits.
AppConfig expected_from(const toml::table& root)
{
    AppConfig expected;
    for (const ConfigKey& key : pelmora::config_keys()) {
        const toml::node* node = root.get(key.name);
        if (node == nullptr) continue;
        std::visit(overloaded{
                       [&](std::uint16_t AppConfig::*member) {
                           expected.*member = static_cast<std::uint16_t>(node->value<std::int64_t>().value());
                       },
                       [&](std::optional<std::size_t> AppConfig::*member) {
                           expected.*member = static_cast<std::size_t>(node->value<std::int64_t>().value());
                       },
                       [&](bool AppConfig::*member) { expected.*member = node->value<bool>().value(); },
                       [&](std::string AppConfig::*member) { expected.*member = node->value<std::string>().value(); },
                       [&](std::vector<std::string> AppConfig::*member) {
                           for (const auto& name : *node->as_array()) {
                               (expected.*member).push_back(name.value<std::string>().value());
                           }
                       },
                       [&](std::optional<boost::asio::ip::address> AppConfig::*member) {
                           expected.*member = boost::asio::ip::make_address(node->value<std::string>().value());
                       },
                   },
                   key.field);
    }
    return expected;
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

// The loaded values written out again, in the table's order backwards, lines
// ending either way, an optional key left out when it holds its default.
std::string rendered(const AppConfig& config)
{
    const AppConfig defaults;
    std::string text = "# again\n";
    auto keys = pelmora::config_keys();
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        std::string value =
            std::visit(overloaded{
                           [&](std::uint16_t AppConfig::*member) { return std::to_string(config.*member); },
                           [&](std::optional<std::size_t> AppConfig::*member) {
                               return config.*member ? std::to_string(*(config.*member)) : std::string();
                           },
                           [&](bool AppConfig::*member) { return std::string(config.*member ? "true" : "false"); },
                           [&](std::string AppConfig::*member) { return quoted(config.*member); },
                           [&](std::vector<std::string> AppConfig::*member) {
                               std::string list = "[";
                               for (const auto& name : config.*member) list += "\n  " + quoted(name) + ",";
                               return list + "\n]";
                           },
                           [&](std::optional<boost::asio::ip::address> AppConfig::*member) {
                               return config.*member ? "'" + (config.*member)->to_string() + "'" : std::string();
                           },
                       },
                       key->field);
        bool is_default = std::visit([&](auto member) { return config.*member == defaults.*member; }, key->field);
        if (key->required || !is_default) {
            text.append(key->name).append(" = ").append(value).append(text.size() % 2 ? "\r\n" : "\n");
        }
    }
    return text;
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

// The dictionary the run was given (-dict=) must hold every key's name:
// without it a mutation reaches a key only by spelling it out by chance, so
// a key left out of fuzz/dict/config_reader.dict is never tried.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    for (int i = 1; i < *argc; ++i) {
        std::string_view arg = (*argv)[i];
        if (!arg.starts_with("-dict=")) continue;
        std::ifstream file(std::string(arg.substr(6)), std::ios::binary);
        std::string dict((std::istreambuf_iterator<char>(file)), {});
        if (!file.is_open()) {
            std::fprintf(stderr, "cannot read the dictionary %s\n", arg.data() + 6);
            std::exit(1);
        }
        bool complete = true;
        for (const ConfigKey& key : pelmora::config_keys()) {
            if (dict.find("\n\"" + std::string(key.name) + "\"\n") == std::string::npos) {
                std::fprintf(stderr, "the dictionary %s lacks the key \"%.*s\" (a line of its own)\n", arg.data() + 6,
                             static_cast<int>(key.name.size()), key.name.data());
                complete = false;
            }
        }
        if (!complete) std::exit(1);
    }
    return 0;
}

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
        if (result.message != "Failed to read config")
            broken("bytes that are not UTF-8 were not refused as such", result);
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
    if (!(config == expected_from(root))) broken("loaded values differ from the text's", result);

    // What was loaded, written out again, loads to the same values.
    ConfigReadResult again = pelmora::parse_config(rendered(config));
    if (!again.config || !(*again.config == config)) broken("a loaded config does not survive a round trip", again);
    return 0;
}
