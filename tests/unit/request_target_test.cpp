// The request target's path and authority, and what a valid Host is.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>

#include "http/request_target.hpp"

namespace pelmora {
namespace {

namespace http = boost::beast::http;

TEST(RequestTarget, PathForRouting)
{
    EXPECT_EQ(request_path("/websockify?token=abc"), "/websockify");
    EXPECT_EQ(request_path("http://h:1/websockify?x"), "/websockify");
    EXPECT_EQ(request_path("/websockify/"), "/websockify/");
    EXPECT_EQ(request_path("*"), "*");
}

// absolute_form_authority answers only for a target with a scheme, and ends the authority at the
// first '/', '?' or '#'. Userinfo comes back as it stands, and it is is_valid_host_value that
// turns it away. A target starting with "//" is a path and yields nothing.
TEST(RequestTarget, AuthorityOfTheAbsoluteForm)
{
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"http://localhost:6080/index.html", "localhost:6080"},
        {"http://[::1]:6080?x=1", "[::1]:6080"},
        {"http://localhost#x", "localhost"},
        {"http://user@evil.example/", "user@evil.example"},
        {"/index.html", std::nullopt},
        {"//localhost/index.html", std::nullopt},  // a path, not an authority
        {"*", std::nullopt},
    };
    for (const auto& [target, authority] : cases) EXPECT_EQ(absolute_form_authority(target), authority) << target;
}

// An empty value counts as valid, since a target without authority gives one, and case and a
// trailing dot are let through. "localhost:000080" fails for its six digits even though its value
// is 80.
TEST(RequestTarget, ValidHostValues)
{
    const std::pair<std::string_view, bool> cases[] = {
        {"localhost", true},
        {"localhost:6080", true},
        {"LOCALHOST.", true},
        {"192.168.1.10:80", true},
        {"[::1]", true},
        {"[::1]:6080", true},
        {"[fe80::1]", true},
        {"my-pc_1.home.arpa", true},
        {"", true},  // a target without authority
        // Read as an Origin is read (net/authority.hpp): no empty port, no
        // port past five digits or 65535, no port without a host.
        {"localhost:", false},
        {"[::1]:", false},
        {"localhost:000080", false},
        {"localhost:65536", false},
        {":6080", false},
        {"user@localhost", false},
        {"evil example", false},
        {"127%2e0%2e0%2e1", false},
        {"localhost/index.html", false},
        {"localhost:80x", false},
        {"localhost:80:80", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[localhost]", false},
        {"[]", false},
        {"loc\x01host", false},
    };
    for (const auto& [value, valid] : cases) EXPECT_EQ(is_valid_host_value(value), valid) << value;
}

// has_acceptable_host needs exactly one valid Host on HTTP/1.1 and at most one on HTTP/1.0. An
// absolute-form target's authority is checked too, even where no Host is sent, but a Host naming
// another machine beside it is not refused.
TEST(RequestTarget, OneValidHostPerRequest)
{
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct {
        const char* name;
        unsigned version;
        std::string target;
        Headers headers;
        bool acceptable;
    } cases[] = {
        {"http11_with_host", 11, "/", {{"Host", "localhost"}}, true},
        {"http11_without_host", 11, "/", {}, false},
        {"http10_without_host", 10, "/", {}, true},
        {"two_hosts", 11, "/", {{"Host", "localhost"}, {"Host", "localhost"}}, false},
        {"two_hosts_http10", 10, "/", {{"Host", "a"}, {"Host", "b"}}, false},
        {"invalid_host", 11, "/", {{"Host", "user@localhost"}}, false},
        {"absolute_form_other_host", 11, "http://localhost:6080/", {{"Host", "other.example"}}, true},
        {"absolute_form_invalid_authority", 11, "http://user@localhost/", {{"Host", "localhost"}}, false},
        {"absolute_form_invalid_http10", 10, "http://127%2e0%2e0%2e1/", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::request_header<> request;
        request.method(http::verb::get);
        request.version(c.version);
        request.target(c.target);
        // insert adds a field rather than replacing one, so two Host entries stay two fields.
        for (const auto& [name, value] : c.headers) request.insert(name, value);
        EXPECT_EQ(has_acceptable_host(request), c.acceptable);
    }
}

}  // namespace
}  // namespace pelmora
