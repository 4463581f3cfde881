// The console lines of TLS: the address other devices are sent to, and the
// language of the lines.
#include <gtest/gtest.h>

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

TEST(TlsConsoleLines, ChineseOnlyForExactlyZh)
{
    const std::string fingerprint = "AB:CD";
    EXPECT_EQ(https_console_line(ConsoleLanguage::english, "https://mypc:6080", fingerprint),
              "HTTPS from other devices: https://mypc:6080 (certificate SHA-256 AB:CD)");
    EXPECT_EQ(https_console_line(ConsoleLanguage::chinese, "https://mypc:6080", fingerprint),
              "其他设备 HTTPS 访问: https://mypc:6080 (证书 SHA-256 AB:CD)");
    // The one choice every console line follows.
    EXPECT_EQ(console_language("zh"), ConsoleLanguage::chinese);
    for (const char* english : {"en", "ZH", "zh-CN", ""}) {
        EXPECT_EQ(console_language(english), ConsoleLanguage::english) << english;
    }
    EXPECT_NE(certificate_remade_console_line(ConsoleLanguage::chinese),
              certificate_remade_console_line(ConsoleLanguage::english));
    for (ConsoleLanguage language : {ConsoleLanguage::chinese, ConsoleLanguage::english}) {
        EXPECT_NE(certificate_remade_console_line(language).find("pelmora-tls.crt"), std::string::npos);
        EXPECT_EQ(certificate_remade_console_line(language).find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace pelmora
