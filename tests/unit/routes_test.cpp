// The router's rule for plain http once https is on: who is served, who is
// sent to https and where (a redirect no cache keeps, at the port the
// request came to), and who is refused; and our authority's certificate.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <boost/beast/http/message.hpp>

#include "web/routes.hpp"

namespace pelmora {
namespace {

namespace http = boost::beast::http;

// The parts of an answer the cases compare; an upgrade fills in only the status.
struct Asked {
    unsigned status = 0;  // 101 for an upgrade
    std::string location;
    bool no_store = false;
    std::string_view content_type{};
    std::string_view body{};
};

// Builds a GET head with an optional Host and, for a handshake, the four fields of a WebSocket
// upgrade, then runs it through dispatch. The https flag sets plain_http_local_only, and port is
// the one listened on.
Asked ask(bool https, ConnectionFacts connection, std::string target, std::optional<std::string> host,
          bool handshake = false, unsigned version = 11, std::uint16_t port = 6080,
          std::shared_ptr<const std::string> authority = nullptr)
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
    // The port here is what a redirect falls back to when the Host names none.
    const RouterRules rules{.origins = OriginPolicy{},
                            .plain_http_local_only = https,
                            .port = port,
                            .authority_certificate = std::move(authority)};
    Answer answer = dispatch(rules, nullptr, request, connection, handshake);
    // An upgrade carries no response to read, so only 101 is kept.
    if (std::holds_alternative<Upgrade>(answer)) return {101, ""};
    const Response& response = std::get<Response>(answer);
    return {response.status, response.location, response.no_store, response.content_type, response.body};
}

// With https on, plain http from another machine is answered only with a redirect: 307 to the same
// host, port and target, with no_store. Handshakes in clear, a request with no Host to send it to,
// and a Location past MAX_LOCATION get 403 instead. Loopback and TLS connections are served as
// when https is off.
TEST(PlainHttpFromAnotherMachine, IsSentToHttpsOrRefused)
{
    const ConnectionFacts lan_plain{.tls = false, .peer_loopback = false};
    const ConnectionFacts lan_tls{.tls = true, .peer_loopback = false};
    const ConnectionFacts local_plain{.tls = false, .peer_loopback = true};
    // "/" and MAX_LOCATION letters make a path longer than MAX_LOCATION on its own, so the
    // Location built from it is longer still.
    const std::string long_path = "/" + std::string(MAX_LOCATION, 'a');
    // The port comes from Host when it has one, so mypc:8080 on 6080 gives :8080; otherwise it is
    // the one listened on, written out even when it is 80, so https does not go to 443. An
    // absolute-form target gives its own host and path, with "/" for none, and the Host field is
    // then ignored.
    struct {
        const char* name;
        bool https;
        ConnectionFacts connection;
        std::string target;
        std::optional<std::string> host;
        bool handshake;
        unsigned version;
        Asked expected;
        // Cases that give no port listen on 6080.
        std::uint16_t port = 6080;  // listened on
    } cases[] = {
        {"https off: served as ever", false, lan_plain, "/", "pc:6080", false, 11, {200, ""}},
        {"https off: handshake as ever", false, lan_plain, "/websockify", "pc:6080", true, 11, {101, ""}},
        {"this machine: served", true, local_plain, "/", "localhost:6080", false, 11, {200, ""}},
        {"this machine: handshake", true, local_plain, "/websockify", "localhost:6080", true, 11, {101, ""}},
        {"over TLS: served", true, lan_tls, "/", "pc:6080", false, 11, {200, ""}},
        {"over TLS: handshake", true, lan_tls, "/websockify", "pc:6080", true, 11, {101, ""}},
        {"page: same host, port and target",
         true,
         lan_plain,
         "/vnc.html?a=1&b=%2F",
         "pc.lan:6080",
         false,
         11,
         {307, "https://pc.lan:6080/vnc.html?a=1&b=%2F"}},
        {"IPv6 host", true, lan_plain, "/", "[fe80::1]:6080", false, 11, {307, "https://[fe80::1]:6080/"}},
        {"absolute form: its path, its host",
         true,
         lan_plain,
         "http://pc:6080/app/ui.js",
         "other:1",
         false,
         11,
         {307, "https://pc:6080/app/ui.js"}},
        {"absolute form without a path",
         true,
         lan_plain,
         "http://pc:6080",
         "pc:6080",
         false,
         11,
         {307, "https://pc:6080/"}},
        {"a missing page is sent on too",
         true,
         lan_plain,
         "/nothing-here",
         "pc:6080",
         false,
         11,
         {307, "https://pc:6080/nothing-here"}},
        {"Host without a port on web_port 80: 80 kept, not 443",
         true,
         lan_plain,
         "/",
         "mypc",
         false,
         11,
         {307, "https://mypc:80/"},
         80},
        {"Host with port 80 on web_port 80",
         true,
         lan_plain,
         "/x",
         "mypc:80",
         false,
         11,
         {307, "https://mypc:80/x"},
         80},
        {"Host without a port on another port", true, lan_plain, "/", "mypc", false, 11, {307, "https://mypc:6080/"}},
        {"IPv6 Host without a port", true, lan_plain, "/", "[fe80::1]", false, 11, {307, "https://[fe80::1]:6080/"}},
        {"Host's port kept over the one listened on (a port forwarded)",
         true,
         lan_plain,
         "/",
         "mypc:8080",
         false,
         11,
         {307, "https://mypc:8080/"}},
        {"handshake in clear", true, lan_plain, "/websockify", "pc:6080", true, 11, {403, ""}},
        {"HTTP/1.0 without Host: nowhere to send it", true, lan_plain, "/", std::nullopt, false, 10, {403, ""}},
        {"an address too long for a head", true, lan_plain, long_path, "pc:6080", false, 11, {403, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Asked asked = ask(c.https, c.connection, c.target, c.host, c.handshake, c.version, c.port);
        EXPECT_EQ(asked.status, c.expected.status);
        EXPECT_EQ(asked.location, c.expected.location);
        // A browser that kept the redirect would go to https by itself once
        // the user turned it off again, and meet nothing there.
        EXPECT_EQ(asked.no_store, asked.status == 307);
    }
}

// The certificate at /pelmora-ca.crt is answered 200 with the CA content type over plain http from
// another machine too, not redirected as other pages are. Without one it is a 404, and both key
// names stay 404 even when there is one.
TEST(AuthorityCertificate, IsServedOverEitherSchemeFromAnywhereOnlyWhenThereIsOne)
{
    // The body must equal this string byte for byte, whatever the PEM holds.
    const auto pem =
        std::make_shared<const std::string>("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    const ConnectionFacts lan_plain{.tls = false, .peer_loopback = false};
    const ConnectionFacts lan_tls{.tls = true, .peer_loopback = false};
    for (const auto& connection : {lan_plain, lan_tls}) {
        Asked asked = ask(true, connection, "/pelmora-ca.crt", "pc:6080", false, 11, 6080, pem);
        EXPECT_EQ(asked.status, 200u);
        EXPECT_EQ(asked.content_type, "application/x-x509-ca-cert");
        EXPECT_EQ(asked.body, *pem);
    }
    // Without one (the user's own certificate), the name is a missing file
    // as any other, and its key is never anything but that.
    EXPECT_EQ(ask(true, lan_tls, "/pelmora-ca.crt", "pc:6080").status, 404u);
    EXPECT_EQ(ask(true, lan_tls, "/pelmora-ca.key", "pc:6080", false, 11, 6080, pem).status, 404u);
    EXPECT_EQ(ask(true, lan_tls, "/pelmora-tls.key", "pc:6080", false, 11, 6080, pem).status, 404u);
}

}  // namespace
}  // namespace pelmora
