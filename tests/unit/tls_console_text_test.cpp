// The console lines of TLS: the addresses other devices are sent to, what
// they trust, the end of the user's own certificate, and the language of
// the lines.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "app/tls_console_text.hpp"

namespace pelmora {
namespace {

TEST(HttpsAddress, ByTheMachinesNameElseAnAddressOtherDevicesCanReach)
{
    struct {
        std::vector<std::string> names;
        std::vector<std::string> addresses;
        std::uint16_t port;
        const char* expected;
    } cases[] = {
        {{"mypc", "mypc.corp.example"}, {"127.0.0.1", "192.168.1.20"}, 6080, "https://mypc:6080"},
        {{}, {"127.0.0.1", "::1", "fe80::1", "192.168.1.20"}, 6080, "https://192.168.1.20:6080"},
        {{}, {"127.0.0.1", "fe80::1", "2001:db8::7"}, 8443, "https://[2001:db8::7]:8443"},
        {{}, {"127.0.0.1"}, 6080, "https://localhost:6080"},
        {{"mypc"}, {}, 443, "https://mypc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(https_address(c.names, c.addresses, c.port), c.expected);
    }
}

TEST(HttpsAddress, ByNumberForADeviceThatCannotResolveTheName)
{
    // The same choice of address without names. When only loopback and link-local addresses
    // remain, the result is the empty string.
    EXPECT_EQ(https_numeric_address({"127.0.0.1", "fe80::1", "192.168.1.20"}, 6080), "https://192.168.1.20:6080");
    EXPECT_EQ(https_numeric_address({"::1", "2001:db8::7"}, 443), "https://[2001:db8::7]");
    EXPECT_EQ(https_numeric_address({"127.0.0.1", "fe80::1"}, 6080), "");
}

TEST(TlsConsoleLines, NameTheAuthorityOrTheUsersCertificateAndTheAddressByNumber)
{
    // With the authority flag set, the line tells each device to trust pelmora-ca.crt and labels
    // the fingerprint as the authority's. In the two unset cases, whose alternatives are either
    // the same address or empty, no alternative is shown and the fingerprint is labelled as the
    // certificate's.
    EXPECT_EQ(
        https_console_line(ConsoleLanguage::english, "https://mypc:6080", "https://192.168.1.20:6080", "AB:CD", true),
        "HTTPS from other devices: https://mypc:6080 (where the name does not resolve: "
        "https://192.168.1.20:6080); each device trusts pelmora-ca.crt once (authority SHA-256 AB:CD)");
    EXPECT_EQ(https_console_line(ConsoleLanguage::english, "https://192.168.1.20:6080", "https://192.168.1.20:6080",
                                 "AB:CD", false),
              "HTTPS from other devices: https://192.168.1.20:6080 (certificate SHA-256 AB:CD)");
    EXPECT_EQ(https_console_line(ConsoleLanguage::english, "https://mypc:6080", "", "AB:CD", false),
              "HTTPS from other devices: https://mypc:6080 (certificate SHA-256 AB:CD)");
}

TEST(TlsConsoleLines, OwnCertificateNearItsEndIsToldFrom14DaysBefore)
{
    using namespace std::chrono;
    // The end is midnight of that day, and the line prints it as year-month-day. The line is empty
    // at 15 days before, present from 14 days before, and after the end the wording switches to
    // "expired".
    const sys_days end = 2027y / 3 / 9;
    struct {
        system_clock::time_point now;
        const char* expected;
    } cases[] = {
        {end - days(15), ""},
        {end - days(14), "Certificate mine.crt expires on 2027-03-09: renew it before then"},
        {end - hours(1), "Certificate mine.crt expires on 2027-03-09: renew it before then"},
        {end + days(2), "Certificate mine.crt expired on 2027-03-09: browsers refuse it; renew it"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(own_certificate_expiry_console_line(ConsoleLanguage::english, "mine.crt", end, c.now), c.expected);
    }
}

TEST(TlsConsoleLines, ChineseOnlyForExactlyZhAndEachOnOneLine)
{
    const auto now = std::chrono::system_clock::now();
    // Each entry builds one console line in a given language. The expiry entry passes `now` as
    // both the end and the current time.
    const std::function<std::string(ConsoleLanguage)> lines[] = {
        [](ConsoleLanguage l) {
            return https_console_line(l, "https://mypc:6080", "https://10.0.0.2:6080", "AB", true);
        },
        [](ConsoleLanguage l) { return authority_added_console_line(l); },
        [](ConsoleLanguage l) { return certificate_remade_console_line(l, RemakeReason::names_differ); },
        [](ConsoleLanguage l) { return certificate_remade_console_line(l, RemakeReason::expires_soon); },
        [](ConsoleLanguage l) { return certificate_not_remade_console_line(l, "disk full"); },
        [](ConsoleLanguage l) { return own_certificate_read_again_console_line(l, "mine.crt"); },
        [](ConsoleLanguage l) { return own_certificate_refused_console_line(l, "mine.key holds no PEM"); },
        [now](ConsoleLanguage l) { return own_certificate_expiry_console_line(l, "mine.crt", now, now); },
    };
    for (const auto& line : lines) {
        // Every line must differ between the two languages, and in both languages it must stay on
        // one line.
        EXPECT_NE(line(ConsoleLanguage::chinese), line(ConsoleLanguage::english));
        for (ConsoleLanguage language : {ConsoleLanguage::chinese, ConsoleLanguage::english}) {
            EXPECT_EQ(line(language).find('\n'), std::string::npos);
        }
    }
    // The one choice every console line follows.
    EXPECT_EQ(console_language("zh"), ConsoleLanguage::chinese);
    // Only the exact string "zh" selects Chinese: upper case, a region suffix or an empty string
    // all give English.
    for (const char* english : {"en", "ZH", "zh-CN", ""}) {
        EXPECT_EQ(console_language(english), ConsoleLanguage::english) << english;
    }
    EXPECT_NE(certificate_remade_console_line(ConsoleLanguage::english, RemakeReason::names_differ),
              certificate_remade_console_line(ConsoleLanguage::english, RemakeReason::expires_soon));
    EXPECT_NE(authority_added_console_line(ConsoleLanguage::english).find("pelmora-ca.crt once"), std::string::npos);
}

}  // namespace
}  // namespace pelmora
