// The browser start URL: the port, and the VNC password percent-encoded into it.
#include <gtest/gtest.h>

#include "app/browser_launch.hpp"

namespace pelmora {
namespace {

TEST(StartUrl, PortAndEncodedPassword)
{
    struct {
        std::uint16_t port;
        std::string_view password;
        const char* expected;
    } cases[] = {
        {6080, "", "http://localhost:6080/index.html?autoconnect=true"},
        {0, "", "http://localhost:0/index.html?autoconnect=true"},
        {65535, "secret", "http://localhost:65535/index.html?autoconnect=true&password=secret"},
        // A raw "&" or "#" would cut the password short, a raw "%" break the page.
        {6080, "p&ss #1%", "http://localhost:6080/index.html?autoconnect=true&password=p%26ss%20%231%25"},
        {6080, "A-z.0_~+/=?", "http://localhost:6080/index.html?autoconnect=true&password=A-z.0_~%2B%2F%3D%3F"},
        {6080, "\xE5\xAF\x86", "http://localhost:6080/index.html?autoconnect=true&password=%E5%AF%86"},
        {6080, std::string_view("\0\x7F\xFF", 3),
         "http://localhost:6080/index.html?autoconnect=true&password=%00%7F%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_start_url(c.port, c.password), c.expected);
    }
}

}  // namespace
}  // namespace pelmora
