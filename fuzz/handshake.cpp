// The /websockify handshake tests over arbitrary header sets. The input is
// decoded into a method, a version, whether the HTTP layer offers a takeover,
// and header lines; whatever the HTTP parser accepts of that goes to
// handle_websockify, whose answer must be one of the endpoint's own and the
// one a plain reading of the rules gives.
//
// Input layout: byte 0 picks the method (bits 0-2), the version (bit 3) and
// how the takeover offer is set (bits 4-5: as the server decides, always,
// never). The rest is header lines separated by "\n"; a line whose first byte
// is below 0x10 names one of the handshake's headers by that byte and holds
// its value after it, any other line is used as it is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "text/ascii.hpp"
#include "websocket/handshake.hpp"

namespace {

namespace http = boost::beast::http;
using pelmora::ascii_iequals;
using pelmora::ascii_lowered;

constexpr std::string_view METHODS[] = {"GET", "HEAD", "POST", "PUT", "OPTIONS", "DELETE", "CONNECT", "PATCH"};
constexpr std::string_view NAMES[] = {
    "Connection", "Upgrade",          "Sec-WebSocket-Version",  "Sec-WebSocket-Key",        "Origin",
    "Host",       "X-Forwarded-Host", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions", "connection",
    "UPGRADE",    "sec-websocket-key"};

[[noreturn]] void broken(const char* what, std::string_view request, const pelmora::Response& response)
{
    std::fprintf(stderr, "invariant broken: %s\n  status %u, body \"%.*s\"\n  request:\n", what, response.status,
                 static_cast<int>(response.body.size()), response.body.data());
    for (unsigned char c : request) std::fprintf(stderr, c == '\n' || (c >= 0x20 && c < 0x7F) ? "%c" : "\\x%02x", c);
    std::abort();
}

// The value of the first header line with this name, in the order received.
std::optional<std::string_view> first(const http::request_header<>& request, std::string_view name)
{
    for (const auto& field : request) {
        if (ascii_iequals(std::string_view(field.name_string().data(), field.name_string().size()), name)) {
            return std::string_view(field.value().data(), field.value().size());
        }
    }
    return std::nullopt;
}

bool utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr std::uint32_t floor[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < floor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

const pelmora::OriginPolicy POLICY{.allowed_hosts = {"vnc.example.org"},
                                   .own_host_names = {"desk", "desk.corp.example"}};

struct Expected {
    unsigned status;
    std::string_view text;
};

Expected expected_answer(const http::request_header<>& request, bool tls, bool upgrade_offered)
{
    if (request.method_string() != "GET") return {405, "Request method must be `GET`"};
    auto connection = first(request, "Connection");
    if (!connection || !utf8(*connection) || ascii_lowered(*connection).find("upgrade") == std::string::npos) {
        return {400, "Connection header did not include 'upgrade'"};
    }
    auto upgrade = first(request, "Upgrade");
    if (!upgrade || !ascii_iequals(*upgrade, "websocket")) return {400, "`Upgrade` header did not include 'websocket'"};
    auto version = first(request, "Sec-WebSocket-Version");
    if (!version || *version != "13") return {400, "`Sec-WebSocket-Version` header did not include '13'"};
    if (!first(request, "Sec-WebSocket-Key")) return {400, "`Sec-WebSocket-Key` header missing"};
    // Which Origins and Host names pass is the origin policy's own table
    // test; here it only has to come in its place, after the key.
    switch (pelmora::check_handshake_origin_and_host(request, tls, POLICY)) {
    case pelmora::OriginAndHostVerdict::allowed: break;
    case pelmora::OriginAndHostVerdict::origin_not_allowed: return {403, "Origin not allowed"};
    case pelmora::OriginAndHostVerdict::host_not_allowed: return {403, "Host not allowed"};
    }
    if (!upgrade_offered) return {426, "WebSocket request couldn't be upgraded since no upgrade state was present"};
    return {101, ""};
}

// RFC 6455, 4.2.2, computed with Beast's own SHA-1 and Base64.
std::string accept_for(std::string_view key)
{
    namespace detail = boost::beast::detail;
    std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    detail::sha1_context context;
    detail::init(context);
    detail::update(context, input.data(), input.size());
    unsigned char digest[detail::sha1_context::digest_size];
    detail::finish(context, digest);
    std::string out(detail::base64::encoded_size(sizeof digest), '\0');
    out.resize(detail::base64::encode(out.data(), digest, sizeof digest));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const unsigned selector = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string text(METHODS[selector & 7]);
    text += (selector & 8) ? " /websockify HTTP/1.0\r\n" : " /websockify HTTP/1.1\r\n";
    while (!rest.empty()) {
        std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!line.empty() && static_cast<unsigned char>(line[0]) < 0x10) {
            text.append(NAMES[static_cast<unsigned char>(line[0]) % std::size(NAMES)]).append(": ");
            line.remove_prefix(1);
        }
        text.append(line).append("\r\n");
    }
    text += "\r\n";

    http::request_parser<http::empty_body> parser;
    parser.eager(false);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(text), ec);
    if (ec || !parser.is_header_done()) return 0;  // the HTTP layer answers these itself
    const http::request_header<>& request = parser.get();

    bool upgrade_offered = request.version() == 11 && first(request, "Upgrade").has_value();
    if (((selector >> 4) & 3) == 1) upgrade_offered = true;
    if (((selector >> 4) & 3) == 2) upgrade_offered = false;

    // Over TLS or in clear: only the Origin rule differs.
    const pelmora::ConnectionFacts connection{.tls = (selector & 0x40) != 0, .peer_loopback = true};
    pelmora::Answer answer = pelmora::handle_websockify(request, connection, upgrade_offered, POLICY);
    const auto* upgrade = std::get_if<pelmora::Upgrade>(&answer);
    // An upgrade stands in the messages as a 101 with no body.
    const pelmora::Response response = upgrade ? pelmora::Response{.status = 101} : std::get<pelmora::Response>(answer);

    switch (response.status) {
    case 101:
    case 400:
    case 403:
    case 405:
    case 426: break;
    default: broken("status outside the endpoint's answers", text, response);
    }
    Expected expected = expected_answer(request, connection.tls, upgrade_offered);
    if (response.status != expected.status) broken("not the status the rules give", text, response);
    if (upgrade) {
        if (!upgrade_offered) broken("an upgrade the HTTP layer did not offer", text, response);
        if (upgrade->websocket_accept.size() != 28) broken("accept value is not 28 characters", text, response);
        if (upgrade->websocket_accept != accept_for(*first(request, "Sec-WebSocket-Key"))) {
            broken("accept value is not the key's", text, response);
        }
    } else {
        if (response.body != expected.text) broken("refusal text differs", text, response);
        if (response.content_type != "text/plain; charset=utf-8")
            broken("refusal without plain text type", text, response);
    }
    return 0;
}
