// The VNC server address from config.toml as a relay target: literal
// addresses, names and the errors.
#include <gtest/gtest.h>

#include <sstream>

#include "relay/relay_target.hpp"

namespace pelmora {
namespace {

TEST(RelayTarget, LiteralAddressesNamesAndErrors)
{
    struct {
        std::string_view target;
        const char* literal;  // endpoint as Asio prints it, or nullptr
        const char* host;
        std::uint16_t port;
        const char* error;
    } cases[] = {
        {"127.0.0.1:5900", "127.0.0.1:5900", "", 0, ""},
        {"[::1]:5901", "[::1]:5901", "", 0, ""},
        {"localhost:5900", nullptr, "localhost", 5900, ""},
        {"vnc.example:+5900", nullptr, "vnc.example", 5900, ""},
        {"127.0.0.1:05900", "127.0.0.1:5900", "", 0, ""},
        {"a:b:7", nullptr, "a:b", 7, ""},  // split at the last colon
        {"host:0", nullptr, "host", 0, ""},
        {"host:65535", nullptr, "host", 65535, ""},
        {"localhost", nullptr, "", 0, "invalid socket address"},
        {"", nullptr, "", 0, "invalid socket address"},
        {"host:70000", nullptr, "", 0, "invalid port value"},
        {"host:", nullptr, "", 0, "invalid port value"},
        {"host:-1", nullptr, "", 0, "invalid port value"},
        {"host:+", nullptr, "", 0, "invalid port value"},
        {"host:59 00", nullptr, "", 0, "invalid port value"},
        {"[::1]", nullptr, "", 0, "invalid port value"},
        {"1.2.3:80", nullptr, "1.2.3", 80, ""},  // not a literal: looked up
        // Literals are read as a Host is (net/authority.hpp); anything else is
        // looked up as it stands.
        {"127.0.0.1:000005900", nullptr, "127.0.0.1", 5900, ""},
        {"010.0.0.1:5900", nullptr, "010.0.0.1", 5900, ""},
        {"[::1]:+5900", nullptr, "[::1]", 5900, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target));
        RelayTarget parsed = parse_relay_target(c.target);
        EXPECT_EQ(parsed.text, c.target);
        EXPECT_EQ(parsed.error, c.error);
        if (c.literal != nullptr) {
            ASSERT_TRUE(parsed.literal.has_value());
            std::ostringstream text;
            text << *parsed.literal;
            EXPECT_EQ(text.str(), c.literal);
        } else {
            EXPECT_FALSE(parsed.literal.has_value());
            EXPECT_EQ(parsed.host, c.host);
            EXPECT_EQ(parsed.port, c.port);
        }
    }
}

}  // namespace
}  // namespace pelmora
