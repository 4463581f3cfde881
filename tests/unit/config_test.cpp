// config.toml read into AppConfig: each way a file can be right or wrong, the
// decoded values (the optional keys too), the default text, and the console
// language.
#include <gtest/gtest.h>

#include "app/app_config.hpp"

namespace pelmora {
namespace {

constexpr std::string_view VALID =
    "web_port = 6080\n"
    "vnc_server_addr = \"127.0.0.1:5900\"\n"
    "auto_open_browser = true\n"
    "vnc_password = \"\"\n"
    "language = \"en\"\n";

// One table row: `message` is the headline result.message must equal, `detail` a piece
// result.detail must contain, and `name` becomes the test's name, so it must be unique and made of
// letters, digits and underscores as GoogleTest requires.
struct Case {
    const char* name;
    std::string text;
    const char* message;  // nullptr: loads
    const char* detail;   // part of the description a user reads
};

// Swaps the first line starting with `line_start` for `new_line`, keeping its newline;
// `line_start` must occur in VALID.
std::string replacing(std::string_view line_start, std::string_view new_line)
{
    std::string text(VALID);
    auto at = text.find(line_start);
    auto end = text.find('\n', at);
    // end - at spans the line without its newline: for the first line, "web_port = 6080", it is
    // 15.
    return text.replace(at, end - at, new_line);
}

// Erases the key's line with its newline, so the other four keep their order and the file lacks
// only that key.
std::string without(std::string_view line_start)
{
    std::string text(VALID);
    auto at = text.find(line_start);
    // find('\n', at) + 1 - at is the line's length with its newline: for the language line, 15
    // characters plus 1, so 16.
    return text.erase(at, text.find('\n', at) + 1 - at);
}

const Case CASES[] = {
    {"plain", std::string(VALID), nullptr, ""},
    {"crlf_comments_any_order",
     "# pelmora\r\nlanguage = 'zh'\r\n\r\nvnc_password = \"\"\"p\"\"\"\r\nauto_open_browser = false # no\r\n"
     "vnc_server_addr = '''h:1'''\r\nweb_port = 0\r\n",
     nullptr, ""},
    {"bom", "\xEF\xBB\xBF" + std::string(VALID), nullptr, ""},
    {"extra_keys_and_tables", std::string(VALID) + "debug = true\n[extra]\nweb_port = \"x\"\n", nullptr, ""},
    {"empty", "", "Config format error", "`web_port`"},
    {"missing_language", without("language"), "Config format error", "missing key `language`"},
    {"first_missing_in_declared_order", "language = \"en\"\nweb_port = 1\n", "Config format error",
     "missing key `vnc_server_addr`"},
    {"capitalised_key", replacing("language", "Language = \"en\""), "Config format error", "`language`"},
    {"key_under_table", without("language") + "[table]\nlanguage = \"en\"\n", "Config format error", "`language`"},
    {"port_too_large", replacing("web_port", "web_port = 70000"), "Config format error", "70000"},
    {"port_negative", replacing("web_port", "web_port = -1"), "Config format error", "0 to 65535"},
    {"port_float", replacing("web_port", "web_port = 6080.0"), "Config format error", "float"},
    {"port_string", replacing("web_port", "web_port = \"6080\""), "Config format error", "string"},
    {"port_beyond_64_bits", replacing("web_port", "web_port = 99999999999999999999"), "Config format error", "line 1"},
    {"open_as_string", replacing("auto_open_browser", "auto_open_browser = \"true\""), "Config format error",
     "`auto_open_browser`"},
    {"password_as_integer", replacing("vnc_password", "vnc_password = 5"), "Config format error", "`vnc_password`"},
    {"duplicate_key", std::string(VALID) + "web_port = 6081\n", "Config format error", "line 6"},
    {"syntax_error", replacing("vnc_server_addr", "vnc_server_addr = \"unterminated"), "Config format error", "line 2"},
    {"legacy_code_page", replacing("vnc_password", "vnc_password = \"caf\xE9\""), "Failed to read config", "UTF-8"},
    {"overlong_utf8", replacing("vnc_password", "vnc_password = \"\xC0\xAF\""), "Failed to read config", "UTF-8"},
    {"surrogate_utf8", replacing("vnc_password", "vnc_password = \"\xED\xA0\x80\""), "Failed to read config", "UTF-8"},
    {"truncated_utf8", std::string(VALID) + "# \xE4\xB8", "Failed to read config", "UTF-8"},
    {"allowed_hosts_empty", std::string(VALID) + "allowed_hosts = []\n", nullptr, ""},
    {"allowed_hosts_under_table_ignored", std::string(VALID) + "[extra]\nallowed_hosts = 5\n", nullptr, ""},
    {"allowed_hosts_string", std::string(VALID) + "allowed_hosts = \"vnc.example.org\"\n", "Config format error",
     "`allowed_hosts` must be an array of host names, found a string"},
    {"allowed_hosts_table", std::string(VALID) + "allowed_hosts = { a = \"x\" }\n", "Config format error",
     "`allowed_hosts` must be an array of host names, found a table"},
    {"allowed_hosts_mixed", std::string(VALID) + "allowed_hosts = [\"a.example\", 5]\n", "Config format error",
     "`allowed_hosts` must be an array of host names, found an integer as entry 2"},
    {"allowed_hosts_nested", std::string(VALID) + "allowed_hosts = [[\"a.example\"]]\n", "Config format error",
     "found an array as entry 1"},
    {"allowed_hosts_after_missing_key", without("language") + "allowed_hosts = 5\n", "Config format error",
     "missing key `language`"},
    {"https_on", std::string(VALID) + "https = true\n", nullptr, ""},
    {"https_off_with_own_certificate",
     std::string(VALID) + "https = false\ntls_certificate = 'a.crt'\ntls_private_key = 'a.key'\n", nullptr, ""},
    {"https_under_table_ignored", std::string(VALID) + "[extra]\nhttps = \"yes\"\ntls_certificate = 5\n", nullptr, ""},
    {"https_as_string", std::string(VALID) + "https = \"true\"\n", "Config format error",
     "`https` must be true or false, found a string"},
    {"https_as_integer", std::string(VALID) + "https = 1\n", "Config format error",
     "`https` must be true or false, found an integer"},
    {"certificate_without_key", std::string(VALID) + "https = true\ntls_certificate = \"a.crt\"\n",
     "Config format error", "`tls_certificate` is set without `tls_private_key`; set both or neither"},
    {"key_without_certificate", std::string(VALID) + "tls_private_key = \"a.key\"\n", "Config format error",
     "`tls_private_key` is set without `tls_certificate`; set both or neither"},
    {"certificate_as_integer", std::string(VALID) + "tls_certificate = 5\ntls_private_key = \"a.key\"\n",
     "Config format error", "`tls_certificate` must be a file path in a string, found an integer"},
    {"key_as_array", std::string(VALID) + "tls_certificate = \"a.crt\"\ntls_private_key = [\"a.key\"]\n",
     "Config format error", "`tls_private_key` must be a file path in a string, found an array"},
    {"key_empty", std::string(VALID) + "tls_certificate = \"a.crt\"\ntls_private_key = ''\n", "Config format error",
     "`tls_private_key` must be a file path, found an empty string"},
    {"certificate_with_nul", std::string(VALID) + "tls_certificate = \"a.crt\\u0000.pem\"\ntls_private_key = \"k\"\n",
     "Config format error", "`tls_certificate` must be a file path, found a string holding U+0000"},
    {"https_after_missing_key", without("language") + "https = 5\n", "Config format error", "missing key `language`"},
    {"listen_address_ipv4", std::string(VALID) + "listen_address = \"127.0.0.1\"\n", nullptr, ""},
    {"listen_address_ipv6_any", std::string(VALID) + "listen_address = '::'\n", nullptr, ""},
    {"listen_address_under_table_ignored", std::string(VALID) + "[extra]\nlisten_address = 5\n", nullptr, ""},
    {"listen_address_host_name", std::string(VALID) + "listen_address = \"localhost\"\n", "Config format error",
     "`listen_address` must be an IP address such as \"127.0.0.1\" or \"::1\" (line 6, column 18)"},
    {"listen_address_empty", std::string(VALID) + "listen_address = \"\"\n", "Config format error",
     "`listen_address` must be an IP address"},
    {"listen_address_with_port", std::string(VALID) + "listen_address = \"127.0.0.1:6080\"\n", "Config format error",
     "`listen_address` must be an IP address"},
    {"listen_address_bracketed", std::string(VALID) + "listen_address = \"[::1]\"\n", "Config format error",
     "`listen_address` must be an IP address"},
    {"listen_address_with_zone", std::string(VALID) + "listen_address = \"fe80::1%lo\"\n", "Config format error",
     "`listen_address` must be an IP address"},
    {"listen_address_nul_escape", std::string(VALID) + "listen_address = \"127.0.0.1\\u0000x\"\n",
     "Config format error", "`listen_address` must be an IP address"},
    {"listen_address_short_ipv4", std::string(VALID) + "listen_address = \"127.1\"\n", "Config format error",
     "`listen_address` must be an IP address"},
    {"listen_address_blank_after", std::string(VALID) + "listen_address = \"127.0.0.1 \"\n", "Config format error",
     "`listen_address` must be an IP address"},
    {"listen_address_ipv4_mapped", std::string(VALID) + "listen_address = \"::ffff:192.168.0.9\"\n",
     "Config format error", "`listen_address` must give an IPv4 address in its own form (\"192.168.0.9\")"},
    {"listen_address_integer", std::string(VALID) + "listen_address = 2130706433\n", "Config format error",
     "`listen_address` must be an IP address in a string, found an integer"},
    {"listen_address_array", std::string(VALID) + "listen_address = [\"127.0.0.1\"]\n", "Config format error",
     "found an array"},
    {"listen_address_after_bad_allowed_hosts", std::string(VALID) + "allowed_hosts = 1\nlisten_address = 1\n",
     "Config format error", "`allowed_hosts`"},
    {"relay_chunk_size_smallest", std::string(VALID) + "relay_chunk_size = 4096\n", nullptr, ""},
    {"relay_chunk_size_largest", std::string(VALID) + "relay_chunk_size = 65536\n", nullptr, ""},
    {"relay_chunk_size_below", std::string(VALID) + "relay_chunk_size = 4095\n", "Config format error",
     "`relay_chunk_size` must be an integer from 4096 to 65536, found 4095"},
    {"relay_chunk_size_above", std::string(VALID) + "relay_chunk_size = 65537\n", "Config format error", "found 65537"},
    {"relay_chunk_size_negative", std::string(VALID) + "relay_chunk_size = -65536\n", "Config format error",
     "found -65536"},
    {"relay_chunk_size_float", std::string(VALID) + "relay_chunk_size = 65536.0\n", "Config format error",
     "`relay_chunk_size` must be an integer from 4096 to 65536, found a float"},
    {"relay_chunk_size_string", std::string(VALID) + "relay_chunk_size = \"64k\"\n", "Config format error",
     "found a string"},
    {"relay_chunk_size_boolean", std::string(VALID) + "relay_chunk_size = true\n", "Config format error",
     "found a boolean"},
    {"keepalive_seconds_off", std::string(VALID) + "keepalive_seconds = 0\n", nullptr, ""},
    {"keepalive_seconds_smallest", std::string(VALID) + "keepalive_seconds = 5\n", nullptr, ""},
    {"keepalive_seconds_largest", std::string(VALID) + "keepalive_seconds = 3600\n", nullptr, ""},
    {"keepalive_seconds_below", std::string(VALID) + "keepalive_seconds = 4\n", "Config format error",
     "`keepalive_seconds` must be 0 (off) or an integer from 5 to 3600, found 4"},
    {"keepalive_seconds_above", std::string(VALID) + "keepalive_seconds = 3601\n", "Config format error", "found 3601"},
    {"keepalive_seconds_negative", std::string(VALID) + "keepalive_seconds = -30\n", "Config format error",
     "found -30"},
    // Past what 32 bits hold: refused, never wrapped round into the range.
    {"keepalive_seconds_huge", std::string(VALID) + "keepalive_seconds = 4294967326\n", "Config format error",
     "found 4294967326"},
    {"keepalive_seconds_float", std::string(VALID) + "keepalive_seconds = 30.0\n", "Config format error",
     "`keepalive_seconds` must be 0 (off) or an integer from 5 to 3600, found a float"},
    {"keepalive_seconds_string", std::string(VALID) + "keepalive_seconds = \"30s\"\n", "Config format error",
     "found a string"},
    {"keepalive_seconds_boolean", std::string(VALID) + "keepalive_seconds = true\n", "Config format error",
     "found a boolean"},
};

// An empty fixture; it exists only so TEST_P can draw its rows from CASES.
class ConfigReading : public testing::TestWithParam<Case> {};

TEST_P(ConfigReading, GivesConfigOrTheRightFailure)
{
    const Case& c = GetParam();
    ConfigReadResult result = parse_config(c.text);
    // A row with no message must load and leave the message empty; any other must fail with
    // exactly that headline and a detail holding the expected piece.
    if (c.message == nullptr) {
        // On an unexpected failure the headline and detail are printed to show why.
        ASSERT_TRUE(result.config.has_value()) << result.message << ": " << result.detail;
        EXPECT_TRUE(result.message.empty());
    } else {
        EXPECT_FALSE(result.config.has_value());
        EXPECT_EQ(result.message, c.message);
        // Only a substring is checked, so the wording around the expected piece may change.
        EXPECT_NE(result.detail.find(c.detail), std::string::npos) << result.detail;
    }
}

// Each row's name is appended to the test name, giving for instance
// Table/ConfigReading.GivesConfigOrTheRightFailure/plain.
INSTANTIATE_TEST_SUITE_P(Table, ConfigReading, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ConfigValues, StringFormsAreDecoded)
{
    auto result = parse_config(
        "web_port = 0\nvnc_server_addr = \"[::1]:5900\"\nauto_open_browser = false\n"
        "vnc_password = \"a\\tb\\u00e9\"\nlanguage = '''zh'''\n");
    // ASSERT ends the test if loading fails, so result.config is never read when empty.
    ASSERT_TRUE(result.config) << result.detail;
    EXPECT_EQ(result.config->web_port, 0);
    EXPECT_EQ(result.config->vnc_server_addr, "[::1]:5900");
    EXPECT_FALSE(result.config->auto_open_browser);
    EXPECT_EQ(result.config->vnc_password, "a\tb\xC3\xA9");
    EXPECT_EQ(result.config->language, "zh");
    // With no allowed_hosts key the list is empty.
    EXPECT_TRUE(result.config->allowed_hosts.empty());
}

TEST(ConfigValues, AllowedHostsAreTakenAsWritten)
{
    auto result = parse_config(std::string(VALID) +
                               "allowed_hosts = [\"VNC.example.org.\", '''b''', \"\\u0063.example\",\n"
                               "  \"vnc.example.org\"]\n");
    ASSERT_TRUE(result.config) << result.detail;
    EXPECT_EQ(result.config->allowed_hosts,
              (std::vector<std::string>{"VNC.example.org.", "b", "c.example", "vnc.example.org"}));
}

TEST(ConfigValues, TlsKeysAreTakenAsWrittenAndOffWhenAbsent)
{
    auto absent = parse_config(VALID);
    ASSERT_TRUE(absent.config) << absent.detail;
    // Without the keys, https is off and both paths are empty strings.
    EXPECT_FALSE(absent.config->https);
    EXPECT_EQ(absent.config->tls_certificate, "");
    EXPECT_EQ(absent.config->tls_private_key, "");

    auto given = parse_config(std::string(VALID) +
                              "https = true\ntls_certificate = 'certs\\my pc.pem'\n"
                              "tls_private_key = \"/etc/\\u00e9.key\"\n");
    ASSERT_TRUE(given.config) << given.detail;
    EXPECT_TRUE(given.config->https);
    EXPECT_EQ(given.config->tls_certificate, "certs\\my pc.pem");
    EXPECT_EQ(given.config->tls_private_key, "/etc/\xC3\xA9.key");
}

TEST(ConfigValues, RelayChunkSizeIsTheValueWrittenAndUnsetWhenAbsent)
{
    auto absent = parse_config(VALID);
    ASSERT_TRUE(absent.config) << absent.detail;
    // Absent means unset, not some default size.
    EXPECT_FALSE(absent.config->relay_chunk_size.has_value());

    // A hex integer is read like a decimal one: 0x8000 is 32768, inside 4096 to 65536.
    auto given = parse_config(std::string(VALID) + "relay_chunk_size = 0x8000\n");
    ASSERT_TRUE(given.config) << given.detail;
    EXPECT_EQ(given.config->relay_chunk_size, std::optional<std::size_t>(32768));
}

TEST(ConfigValues, KeepaliveIsTheValueWrittenAndOffWhenAbsent)
{
    // Absent stays nullopt while 0 is kept as 0, so an unset value and one turned off differ; 0x3C
    // is read as 60.
    struct {
        const char* extra;
        std::optional<std::size_t> seconds;
    } const cases[] = {{"", std::nullopt},
                       {"keepalive_seconds = 0\n", 0},
                       {"keepalive_seconds = 30\n", 30},
                       {"keepalive_seconds = 0x3C\n", 60}};
    for (const auto& c : cases) {
        auto result = parse_config(std::string(VALID) + c.extra);
        // Each row must load; the extra line and the detail show which did not.
        ASSERT_TRUE(result.config) << c.extra << result.detail;
        EXPECT_EQ(result.config->keepalive_seconds, c.seconds) << c.extra;
    }
}

TEST(ConfigValues, ListenAddressIsTheAddressWritten)
{
    struct {
        const char* line;
        std::optional<std::string> address;
    } cases[] = {
        {"", std::nullopt},
        {"listen_address = \"192.168.1.5\"\n", "192.168.1.5"},
        {"listen_address = \"0.0.0.0\"\n", "0.0.0.0"},
        {"listen_address = \"::1\"\n", "::1"},
        {"listen_address = \"FD00:0:0::7\"\n", "fd00::7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto result = parse_config(std::string(VALID) + c.line);
        ASSERT_TRUE(result.config) << result.detail;
        // No line gives no address; each given line must load and give one.
        ASSERT_EQ(result.config->listen_address.has_value(), c.address.has_value());
        if (c.address) {
            // The address comes back in its own text form: "FD00:0:0::7" prints as "fd00::7",
            // lower case with its run of zero groups folded into ::.
            EXPECT_EQ(result.config->listen_address->to_string(), *c.address);
        }
    }
}

TEST(ConfigValues, DefaultTextIs110BytesAndReadsBack)
{
    // Both languages' default texts must read back to the same values, with only the language
    // differing.
    for (const char* language : {"zh", "en"}) {
        std::string text = render_default_config(language);
        // The byte count is the same for both languages, so any change to the default text must
        // keep it at 110 bytes.
        EXPECT_EQ(text.size(), 110u);
        auto result = parse_config(text);
        // A default text that failed to load would end the test here, before its values are read.
        ASSERT_TRUE(result.config);
        EXPECT_EQ(result.config->web_port, 6080);
        EXPECT_EQ(result.config->vnc_server_addr, "127.0.0.1:5900");
        EXPECT_TRUE(result.config->auto_open_browser);
        EXPECT_EQ(result.config->vnc_password, "");
        EXPECT_EQ(result.config->language, language);
        EXPECT_TRUE(result.config->allowed_hosts.empty());
        // https is off and no tls_ key appears in the text, so the default file names no
        // certificate or key.
        EXPECT_FALSE(result.config->https);
        EXPECT_EQ(text.find("tls_"), std::string::npos);
        EXPECT_FALSE(result.config->listen_address.has_value());
    }
}

TEST(UiLanguage, OnlyANameStartingWithZhGivesChinese)
{
    // Chinese is chosen only for names beginning with lower-case "zh": "ZH-CN", a lone "z", locale
    // names such as C and POSIX, an empty name and no name at all give en.
    struct {
        std::optional<std::string_view> first;
        const char* expected;
    } cases[] = {
        {"zh-CN", "zh"}, {"zh_TW.UTF-8", "zh"}, {"zh-Hant-HK", "zh"}, {"zh", "zh"},
        {"en-US", "en"}, {"ja-JP", "en"},       {"ZH-CN", "en"},      {"z", "en"},
        {"C", "en"},     {"POSIX", "en"},       {"", "en"},           {std::nullopt, "en"},
    };
    for (const auto& c : cases) {
        // The name, or "(none)" for nullopt, is printed with a failure.
        EXPECT_EQ(ui_language_from(c.first), c.expected) << (c.first ? *c.first : "(none)");
    }
}

}  // namespace
}  // namespace pelmora
