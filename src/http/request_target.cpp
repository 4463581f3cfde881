// A request's path and the host it is meant for (request_target.hpp).
#include "http/request_target.hpp"

#include <iterator>

#include "net/authority.hpp"

namespace pelmora {

namespace http = boost::beast::http;

namespace {

// An absolute-form target is scheme://authority[/path][?query]; the other
// forms a server meets start with "/" or are "*".
std::optional<std::size_t> authority_start(std::string_view target)
{
    if (target.starts_with('/')) return std::nullopt;
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    return scheme_end + 3;
}

}  // namespace

std::string_view request_path(std::string_view target)
{
    target = target.substr(0, target.find('?'));
    if (auto start = authority_start(target)) {
        std::size_t slash = target.find('/', *start);
        return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return target;
}

std::optional<std::string_view> absolute_form_authority(std::string_view target)
{
    auto start = authority_start(target);
    if (!start) return std::nullopt;
    std::string_view rest = target.substr(*start);
    return rest.substr(0, rest.find_first_of("/?#"));
}

bool is_valid_host_value(std::string_view value)
{
    return value.empty() || (value.find('%') == std::string_view::npos && parse_authority(value).has_value());
}

bool has_valid_target_form(const http::request_header<>& request)
{
    const std::string_view target(request.target().data(), request.target().size());
    if (target.starts_with('/') || absolute_form_authority(target)) return true;
    // "*" is OPTIONS's, but any method with it gets the static answer (a
    // 404): it names no file, and no other reader takes it for one.
    if (target == "*") return true;
    return request.method() == http::verb::connect && parse_authority(target).has_value();
}

bool has_acceptable_host(const http::request_header<>& request)
{
    auto authority = absolute_form_authority(std::string_view(request.target().data(), request.target().size()));
    if (authority && !is_valid_host_value(*authority)) return false;
    auto [first, end] = request.equal_range(http::field::host);
    if (first == end) return request.version() < 11;  // HTTP/1.0 need not send one
    if (std::next(first) != end) return false;
    return is_valid_host_value(std::string_view(first->value().data(), first->value().size()));
}

std::optional<std::string_view> requested_authority(const http::request_header<>& request)
{
    if (auto authority = absolute_form_authority(std::string_view(request.target().data(), request.target().size()))) {
        return authority;
    }
    auto host = request.find(http::field::host);
    if (host == request.end()) return std::nullopt;
    return std::string_view(host->value().data(), host->value().size());
}

}  // namespace pelmora
