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

// The same host (and port: both schemes share it) and target under https;
// a Forbidden naming https when there is no host to send the browser to, or
// the address would be longer than a head takes.
Response to_https(const http::request_header<>& request, std::string_view target)
{
    auto host = requested_authority(request);
    std::string_view path = target;
    if (absolute_form_authority(target)) {
        // "http://host/x?y": what follows the authority, "/" when nothing does.
        std::size_t start = target.find('/', target.find("://") + 3);
        path = start == std::string_view::npos ? std::string_view("/") : target.substr(start);
    }
    constexpr std::string_view scheme = "https://";
    if (!host || host->empty() || scheme.size() + host->size() + path.size() > MAX_LOCATION) {
        return Response{.status = 403, .content_type = PLAIN_TEXT, .body = HTTPS_ONLY};
    }
    std::string location;
    location.reserve(scheme.size() + host->size() + path.size());
    location.append(scheme).append(*host).append(path);
    return Response{.status = 308, .location = std::move(location)};
}

}  // namespace

Answer dispatch(const RouterRules& rules, RefusedHostNotices* notices, const http::request_header<>& request,
                const ConnectionFacts& connection,
                bool upgrade_offered)
{
    std::string_view target(request.target().data(), request.target().size());
    const bool websockify = request_path(target) == "/websockify";
    if (rules.plain_http_local_only && !connection.tls && !connection.peer_loopback) {
        if (websockify) return Response{.status = 403, .content_type = PLAIN_TEXT, .body = HTTPS_ONLY};
        return to_https(request, target);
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
    return [rules = std::move(rules), notices = std::move(notices)](const http::request_header<>& request,
                                                                    const ConnectionFacts& connection,
                                                                    bool upgrade_offered) {
        return dispatch(rules, notices.get(), request, connection, upgrade_offered);
    };
}

}  // namespace pelmora
