// The router's rule for plain http once https is on: who is served, who is
// sent to https and where, and who is refused.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <boost/beast/http/message.hpp>

#include "web/routes.hpp"

namespace pelmora {
namespace {

namespace http = boost::beast::http;

struct Asked {
    unsigned status = 0;  // 101 for an upgrade
    std::string location;
};

Asked ask(bool https, ConnectionFacts connection, std::string target, std::optional<std::string> host,
          bool handshake = false, unsigned version = 11)
{
    http::request_header<> request;
    request.method(http::verb::get);
    request.target(target);
    request.version(version);
    if (host) request.set(http::field::host, *host);
    if (handshake) {
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::sec_websocket_version, "13");
        request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    }
    const RouterRules rules{.origins = OriginPolicy{}, .plain_http_local_only = https};
    Answer answer = dispatch(rules, nullptr, request, connection, handshake);
    if (std::holds_alternative<Upgrade>(answer)) return {101, ""};
    const Response& response = std::get<Response>(answer);
    return {response.status, response.location};
}

TEST(PlainHttpFromAnotherMachine, IsSentToHttpsOrRefused)
{
    const ConnectionFacts lan_plain{.tls = false, .peer_loopback = false};
    const ConnectionFacts lan_tls{.tls = true, .peer_loopback = false};
    const ConnectionFacts local_plain{.tls = false, .peer_loopback = true};
    const std::string long_path = "/" + std::string(MAX_LOCATION, 'a');
    struct {
        const char* name;
        bool https;
        ConnectionFacts connection;
        std::string target;
        std::optional<std::string> host;
        bool handshake;
        unsigned version;
        Asked expected;
    } cases[] = {
        {"https off: served as ever", false, lan_plain, "/", "pc:6080", false, 11, {200, ""}},
        {"https off: handshake as ever", false, lan_plain, "/websockify", "pc:6080", true, 11, {101, ""}},
        {"this machine: served", true, local_plain, "/", "localhost:6080", false, 11, {200, ""}},
        {"this machine: handshake", true, local_plain, "/websockify", "localhost:6080", true, 11, {101, ""}},
        {"over TLS: served", true, lan_tls, "/", "pc:6080", false, 11, {200, ""}},
        {"over TLS: handshake", true, lan_tls, "/websockify", "pc:6080", true, 11, {101, ""}},
        {"page: same host, port and target", true, lan_plain, "/vnc.html?a=1&b=%2F", "pc.lan:6080", false, 11,
         {308, "https://pc.lan:6080/vnc.html?a=1&b=%2F"}},
        {"IPv6 host", true, lan_plain, "/", "[fe80::1]:6080", false, 11, {308, "https://[fe80::1]:6080/"}},
        {"absolute form: its path, its host", true, lan_plain, "http://pc:6080/app/ui.js", "other:1", false, 11,
         {308, "https://pc:6080/app/ui.js"}},
        {"absolute form without a path", true, lan_plain, "http://pc:6080", "pc:6080", false, 11,
         {308, "https://pc:6080/"}},
        {"a missing page is sent on too", true, lan_plain, "/nothing-here", "pc:6080", false, 11,
         {308, "https://pc:6080/nothing-here"}},
        {"handshake in clear", true, lan_plain, "/websockify", "pc:6080", true, 11, {403, ""}},
        {"HTTP/1.0 without Host: nowhere to send it", true, lan_plain, "/", std::nullopt, false, 10, {403, ""}},
        {"an address too long for a head", true, lan_plain, long_path, "pc:6080", false, 11, {403, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Asked asked = ask(c.https, c.connection, c.target, c.host, c.handshake, c.version);
        EXPECT_EQ(asked.status, c.expected.status);
        EXPECT_EQ(asked.location, c.expected.location);
    }
}

}  // namespace
}  // namespace pelmora
