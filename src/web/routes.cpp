// The router and the dispatch of each request (routes.hpp).
#include "web/routes.hpp"

#include <string_view>
#include <utility>

#include "http/request_target.hpp"
#include "web/static_files.hpp"
#include "websocket/handshake.hpp"

namespace pelmora {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view WEBSOCKIFY_ALLOW = "GET,HEAD";
static_assert(WEBSOCKIFY_ALLOW.size() <= MAX_ALLOW);

}  // namespace

Answer dispatch(const OriginPolicy& origins, const http::request_header<>& request, bool upgrade_offered)
{
    std::string_view target(request.target().data(), request.target().size());
    if (request_path(target) == "/websockify") {
        if (request.method() == http::verb::get || request.method() == http::verb::head) {
            return handle_websockify(request, upgrade_offered, origins);
        }
        return Response{.status = 405, .allow = WEBSOCKIFY_ALLOW};
    }
    return serve_static_file(target);
}

RequestHandler build_router(OriginPolicy origins)
{
    return [origins = std::move(origins)](const http::request_header<>& request, bool upgrade_offered) {
        return dispatch(origins, request, upgrade_offered);
    };
}

}  // namespace pelmora
