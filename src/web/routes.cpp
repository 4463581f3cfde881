// The router and the dispatch of each request (routes.hpp).
#include "web/routes.hpp"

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

}  // namespace

Answer dispatch(const OriginPolicy& origins, RefusedHostNotices* notices, const http::request_header<>& request,
                bool upgrade_offered)
{
    std::string_view target(request.target().data(), request.target().size());
    if (request_path(target) == "/websockify") {
        if (request.method() == http::verb::get || request.method() == http::verb::head) {
            Answer answer = handle_websockify(request, upgrade_offered, origins);
            // Asked again only of a refusal: the accepted handshake pays nothing.
            if (const auto* refused = std::get_if<Response>(&answer); notices && refused && refused->status == 403) {
                if (auto name = refused_host_name(request, origins)) {
                    notice_refused_host(*notices, *name, origins.allowed_hosts);
                }
            }
            return answer;
        }
        return Response{.status = 405, .allow = WEBSOCKIFY_ALLOW};
    }
    return serve_static_file(target);
}

RequestHandler build_router(OriginPolicy origins, std::shared_ptr<RefusedHostNotices> notices)
{
    return [origins = std::move(origins), notices = std::move(notices)](const http::request_header<>& request,
                                                                        bool upgrade_offered) {
        return dispatch(origins, notices.get(), request, upgrade_offered);
    };
}

}  // namespace pelmora
