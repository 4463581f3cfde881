// The /websockify handshake: its refusals in order, the accepted variants and
// the accept value over the key as received.
#include <gtest/gtest.h>

#include <variant>

#include <boost/beast/http/message.hpp>

#include "websocket/accept_key.hpp"
#include "websocket/handshake.hpp"

namespace pelmora {
namespace {

namespace http = boost::beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The request a browser sends for the upgrade, and the base of every case here: each case changes
// one header of it through with(), so the outcome points at that header. The accepted "browser"
// case shows that this Host, from a loopback peer, passes the default OriginPolicy.
const Headers BROWSER = {{"Host", "localhost:6080"},
                         {"Connection", "Upgrade"},
                         {"Upgrade", "websocket"},
                         {"Sec-WebSocket-Version", "13"},
                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};

// Takes the headers by value, so BROWSER itself never changes. It drops every line whose name is
// spelt exactly as `name`, then appends one line at the end if a value is given; an empty optional
// only removes the header.
Headers with(Headers headers, std::string name, std::optional<std::string> value)
{
    // The comparison is case-sensitive, so only the spelling used in BROWSER is taken out.
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
    if (value) headers.emplace_back(name, *value);
    return headers;
}

// Builds an HTTP/1.1 header for /websockify, GET unless told otherwise, and hands it to
// handle_websockify as coming from a loopback peer under a default OriginPolicy. upgrade_offered
// goes through unchanged, and the refusal table shows that false yields 426 only once every header
// check has passed.
Answer handshake(const Headers& headers, http::verb method = http::verb::get, bool upgrade_offered = true)
{
    http::request_header<> request;
    request.method(method);
    request.target("/websockify");
    request.version(11);
    // insert adds a line even when the name is already there, so repeated headers reach the
    // handler as separate lines in this order.
    for (const auto& [name, value] : headers) request.insert(name, value);
    return handle_websockify(request, ConnectionFacts{.peer_loopback = true}, upgrade_offered, OriginPolicy{});
}

// A refusal's status, or 101 for the upgrade.
unsigned status_of(const Answer& answer)
{
    // Any alternative other than a Response counts as the upgrade.
    if (const auto* response = std::get_if<Response>(&answer)) return response->status;
    return 101;
}

TEST(Handshake, RefusalsInOrder)
{
    // Each row gives a request and the exact status and body it must get. Rows that break several
    // rules at once fix which refusal wins: "head_beats_everything" sends no headers and no
    // upgrade state and still gets 405, so the method is checked first. The "before_upgrade_state"
    // rows show that a missing key, a foreign Origin and an outside Host are each refused before
    // the 426.
    struct {
        const char* name;
        Headers headers;
        http::verb method;
        bool upgrade_offered;
        unsigned status;
        const char* body;
    } cases[] = {
        {"head", BROWSER, http::verb::head, true, 405, "Request method must be `GET`"},
        {"head_beats_everything", {}, http::verb::head, false, 405, "Request method must be `GET`"},
        {"no_connection", with(BROWSER, "Connection", {}), http::verb::get, true, 400,
         "Connection header did not include 'upgrade'"},
        {"connection_keep_alive", with(BROWSER, "Connection", "keep-alive"), http::verb::get, true, 400,
         "Connection header did not include 'upgrade'"},
        {"connection_not_utf8", with(BROWSER, "Connection", "upgrade \xFF"), http::verb::get, true, 400,
         "Connection header did not include 'upgrade'"},
        {"no_upgrade", with(BROWSER, "Upgrade", {}), http::verb::get, true, 400,
         "`Upgrade` header did not include 'websocket'"},
        {"upgrade_list", with(BROWSER, "Upgrade", "websocket, h2c"), http::verb::get, true, 400,
         "`Upgrade` header did not include 'websocket'"},
        {"version_8", with(BROWSER, "Sec-WebSocket-Version", "8"), http::verb::get, true, 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"no_version", with(BROWSER, "Sec-WebSocket-Version", {}), http::verb::get, true, 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"no_key", with(BROWSER, "Sec-WebSocket-Key", {}), http::verb::get, true, 400,
         "`Sec-WebSocket-Key` header missing"},
        {"no_key_before_no_upgrade_state", with(BROWSER, "Sec-WebSocket-Key", {}), http::verb::get, false, 400,
         "`Sec-WebSocket-Key` header missing"},
        {"foreign_origin", with(BROWSER, "Origin", "http://evil.example"), http::verb::get, true, 403,
         "Origin not allowed"},
        {"null_origin", with(BROWSER, "Origin", "null"), http::verb::get, true, 403, "Origin not allowed"},
        {"origin_other_port", with(BROWSER, "Origin", "http://localhost:6081"), http::verb::get, true, 403,
         "Origin not allowed"},
        {"origin_before_upgrade_state", with(BROWSER, "Origin", "http://evil.example"), http::verb::get, false, 403,
         "Origin not allowed"},
        // DNS rebinding: an outside name re-pointed at us, with a matching Origin.
        {"rebound_name",
         with(with(BROWSER, "Host", "rebind.attacker.example:6080"), "Origin", "http://rebind.attacker.example:6080"),
         http::verb::get, true, 403, "Host not allowed"},
        {"rebound_name_before_upgrade_state", with(BROWSER, "Host", "rebind.attacker.example:6080"), http::verb::get,
         false, 403, "Host not allowed"},
        {"no_upgrade_state", BROWSER, http::verb::get, false, 426,
         "WebSocket request couldn't be upgraded since no upgrade state was present"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer = handshake(c.headers, c.method, c.upgrade_offered);
        // A refusal is a plain response: it starts no relay.
        const auto* response = std::get_if<Response>(&answer);
        // ASSERT_NE returns from the whole test, so a case that upgrades also skips the rows after
        // it.
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        // Every refusal carries this content type, whatever its status.
        EXPECT_EQ(response->content_type, "text/plain; charset=utf-8");
    }
}

// Every variant keeps BROWSER's key, so each must return its accept value. They show that
// Connection is read as a comma list, that both tokens match in any case, that the Origin's host
// compares in any case, that an https page on the same authority passes, that a forwarded host's
// first entry is trimmed before matching, and that offered subprotocols or extensions are not
// refused.
TEST(Handshake, AcceptedVariants)
{
    // Built before the table so that its keep-alive line is the first Connection line; a second
    // line saying Upgrade is appended after it below.
    Headers two_connection_lines = with(BROWSER, "Connection", "keep-alive");
    struct {
        const char* name;
        Headers headers;
    } cases[] = {
        {"browser", BROWSER},
        {"connection_list", with(BROWSER, "Connection", "keep-alive, Upgrade")},
        {"mixed_case", with(with(BROWSER, "Connection", "UPGRADE"), "Upgrade", "WebSocket")},
        {"same_origin", with(BROWSER, "Origin", "http://LOCALHOST:6080")},
        {"https_origin", with(BROWSER, "Origin", "https://localhost:6080")},
        {"forwarded_host", with(with(BROWSER, "Origin", "https://vnc.example.org"), "X-Forwarded-Host",
                                " vnc.example.org , proxy.internal")},
        {"subprotocol_offered", with(BROWSER, "Sec-WebSocket-Protocol", "binary, base64")},
        {"deflate_offered", with(BROWSER, "Sec-WebSocket-Extensions", "permessage-deflate")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer = handshake(c.headers);
        const auto* upgrade = std::get_if<Upgrade>(&answer);
        ASSERT_NE(upgrade, nullptr);
        EXPECT_EQ(upgrade->websocket_accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    }

    // Only the first Connection line counts.
    two_connection_lines.emplace_back("Connection", "Upgrade");
    // 400: the first line, keep-alive, has no upgrade token, and the later Upgrade line is never
    // read.
    EXPECT_EQ(status_of(handshake(two_connection_lines)), 400u);
    // Only the first X-Forwarded-Host value counts.
    EXPECT_EQ(status_of(handshake(with(with(BROWSER, "Origin", "http://proxy.internal"), "X-Forwarded-Host",
                                       "vnc.example.org, proxy.internal"))),
              403u);
}

// The accept value is worked out over the key exactly as sent: it is not checked as base64, not
// trimmed, and an empty key still gives a value.
TEST(Handshake, AcceptValueIsOverTheKeyAsReceived)
{
    // The first is RFC 6455's own (section 1.3); the others were computed
    // apart from this code: printf '%s258EAFA5-E914-47DA-95CA-C5AB0DC85B11' KEY
    // | openssl sha1 -binary | base64.
    struct {
        std::string_view key;
        std::string_view accept;
    } cases[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"x3JJHMbDL1EzLkh9GBhXDw==", "HSmrc0sMlYUkAGmm5OPpG2HaGWk="},
        {"AQIDBAUGBwgJCgsMDQ4PEA==", "C/0nmHhBztSRGR1CwL6Tf4ZjwpY="},
        {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},  // the GUID alone
        {"not base64 at all, and long", "XYMDeqENPyvDAJ2wf7KX2tcHV7U="},
        // Taken as received: blanks around it are part of the key.
        {" dGhlIHNhbXBsZSBub25jZQ== ", "pJoG4fLU7agAUnbfRbg9bZBBfzw="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key));
        EXPECT_EQ(websocket_accept_value(c.key), c.accept);
        // On the wire the HTTP parser would take the blanks off.
        if (c.key.starts_with(' ')) continue;
        // Each key without blank edges also goes through handle_websockify and must come back as
        // an upgrade with the same value. So an empty Sec-WebSocket-Key is accepted, and only a
        // missing header gets the 400 from the refusal table.
        Answer answer = handshake(with(BROWSER, "Sec-WebSocket-Key", std::string(c.key)));
        const auto* upgrade = std::get_if<Upgrade>(&answer);
        ASSERT_NE(upgrade, nullptr);
        EXPECT_EQ(upgrade->websocket_accept, c.accept);
    }
}

}  // namespace
}  // namespace pelmora
