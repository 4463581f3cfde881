// The router and the dispatch of each request (routes.hpp).
#include "web/routes.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "http/request_target.hpp"
#include "web/static_files.hpp"
#include "websocket/handshake.hpp"

namespace pelmora {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view WEBSOCKIFY_ALLOW = "GET,HEAD";
static_assert(WEBSOCKIFY_ALLOW.size() <= MAX_ALLOW);

constexpr std::string_view HTTPS_ONLY =
    "Plain http is served to this machine only; from another one, open this page with https://";

constexpr std::string_view AUTHORITY_PATH = "/pelmora-ca.crt";
// What devices install a downloaded authority from.
constexpr std::string_view AUTHORITY_MEDIA_TYPE = "application/x-x509-ca-cert";
static_assert(AUTHORITY_MEDIA_TYPE.size() <= MAX_CONTENT_TYPE);

// Whether an authority ("name", "name:80", "[::1]", "[::1]:80") names a port.
bool names_port(std::string_view authority)
{
    if (authority.starts_with('[')) return authority.find("]:") != std::string_view::npos;
    return authority.find(':') != std::string_view::npos;
}

// The same host and target under https, at the port the request came to
// (both schemes share it): the one Host names, else the one listened on,
// since a browser leaves 80 out of Host and https would take 443. A
// Forbidden naming https when there is no host to send the browser to, or
// the address would be longer than a head takes. The redirect is temporary
// and kept by no cache, for a user who turns https off again.
Response to_https(const RouterRules& rules, const http::request_header<>& request, std::string_view target)
{
    auto host = requested_authority(request);
    std::string_view path = target;
    if (absolute_form_authority(target)) {
        // "http://host/x?y": what follows the authority, "/" when nothing does.
        std::size_t start = target.find('/', target.find("://") + 3);
        path = start == std::string_view::npos ? std::string_view("/") : target.substr(start);
    }
    constexpr std::string_view scheme = "https://";
    std::string port;
    if (host && !names_port(*host)) port = ":" + std::to_string(rules.port);
    if (!host || host->empty() || scheme.size() + host->size() + port.size() + path.size() > MAX_LOCATION) {
        return Response{.status = 403, .content_type = PLAIN_TEXT, .body = HTTPS_ONLY};
    }
    std::string location;
    location.reserve(scheme.size() + host->size() + port.size() + path.size());
    location.append(scheme).append(*host).append(port).append(path);
    return Response{.status = 307, .location = std::move(location), .no_store = true};
}

}  // namespace

Answer dispatch(const RouterRules& rules, RefusedHostNotices* notices, const http::request_header<>& request,
                const ConnectionFacts& connection, bool upgrade_offered)
{
    std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = request_path(target);
    if (rules.authority_certificate && path == AUTHORITY_PATH) {
        return Response{.status = 200, .content_type = AUTHORITY_MEDIA_TYPE, .body = *rules.authority_certificate};
    }
    const bool websockify = path == "/websockify";
    if (rules.plain_http_local_only && !connection.tls && !connection.peer_loopback) {
        if (websockify) return Response{.status = 403, .content_type = PLAIN_TEXT, .body = HTTPS_ONLY};
        return to_https(rules, request, target);
    }
    if (websockify) {
        if (request.method() == http::verb::get || request.method() == http::verb::head) {
            Answer answer = handle_websockify(request, connection, upgrade_offered, rules.origins);
            // Asked again only of a refusal: the accepted handshake pays nothing.
            if (const auto* refused = std::get_if<Response>(&answer); notices && refused && refused->status == 403) {
                if (auto name = refused_host_name(request, connection.tls, rules.origins)) {
                    notice_refused_host(*notices, *name, rules.origins.allowed_hosts);
                }
            }
            return answer;
        }
        return Response{.status = 405, .allow = WEBSOCKIFY_ALLOW};
    }
    return serve_static_file(target);
}

RequestHandler build_router(RouterRules rules, std::shared_ptr<RefusedHostNotices> notices)
{
    return [rules = std::move(rules), notices = std::move(notices)](
               const http::request_header<>& request, const ConnectionFacts& connection, bool upgrade_offered) {
        return dispatch(rules, notices.get(), request, connection, upgrade_offered);
    };
}

}  // namespace pelmora
