// The ASCII rules: decimal numbers (ports and octets among them) and letter
// case, whatever the locale.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/authority.hpp"
#include "text/ascii.hpp"

namespace pelmora {
namespace {

TEST(Ascii, DecimalNumbersUpToALimit)
{
    struct {
        std::string_view text;
        unsigned max;
        std::optional<unsigned> expected;
    } cases[] = {
        {"", 65535, std::nullopt},
        {"0", 65535, 0},
        {"65535", 65535, 65535},
        {"65536", 65535, std::nullopt},
        {"00080", 65535, 80},
        {"+80", 65535, std::nullopt},
        {"-1", 65535, std::nullopt},
        {" 80", 65535, std::nullopt},
        {"80 ", 65535, std::nullopt},
        {"8a", 65535, std::nullopt},
        {"0x50", 65535, std::nullopt},
        // 2^32 + 80: a digit loop in 32 bits wraps this round to 80.
        {"4294967376", 65535, std::nullopt},
        {"255", 255, 255},
        {"256", 255, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(parse_decimal(c.text, c.max), c.expected);
        if (c.max == 65535) {
            std::optional<std::uint16_t> port;
            if (c.expected) port = static_cast<std::uint16_t>(*c.expected);
            EXPECT_EQ(parse_port(c.text), port);
        }
    }
}

TEST(Ascii, CaseIsAsciiOnly)
{
    // '@' and '[' sit just outside A-Z, and the bytes of a UTF-8 "İ" are no
    // letters to ASCII: none of them changes whatever the locale.
    EXPECT_EQ(ascii_lowered("Upgrade, KEEP-alive @[]\xC4\xB0"), "upgrade, keep-alive @[]\xC4\xB0");

    struct {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"WebSocket", "websocket", true},
        {"HTTPS", "https", true},
        {"websocket", "websockets", false},
        {"@", "`", false},
        {"[", "{", false},
        {"\xC4\xB0", "\xC4\xB1", false},
        {"", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal);
    }
}

}  // namespace
}  // namespace pelmora
