// A request's path and the host it is meant for (request_target.hpp).
#include "http/request_target.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/ip/address_v6.hpp>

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

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// RFC 3986's unreserved and sub-delims: what a reg-name or an IPv4 literal
// may hold, percent-escapes left out.
bool is_host_name_char(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
    return c != '\0' && std::strchr("-._~!$&'()*+,;=", c) != nullptr;
}

bool is_ipv6_address(std::string_view text)
{
    std::array<char, 64> copy{};  // no heap for a value that is always short
    if (text.empty() || text.size() >= copy.size()) return false;
    std::copy(text.begin(), text.end(), copy.begin());
    boost::system::error_code error;
    (void)boost::asio::ip::make_address_v6(copy.data(), error);
    return !error;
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
    std::string_view port;
    if (value.starts_with('[')) {
        std::size_t close = value.find(']');
        if (close == std::string_view::npos || !is_ipv6_address(value.substr(1, close - 1))) return false;
        std::string_view rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else {
        std::size_t colon = value.find(':');
        std::string_view host = value.substr(0, colon);
        if (!std::all_of(host.begin(), host.end(), is_host_name_char)) return false;
        if (colon != std::string_view::npos) port = value.substr(colon + 1);
    }
    return std::all_of(port.begin(), port.end(), is_digit);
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
