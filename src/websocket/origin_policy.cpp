// The Origin and Host tests of a WebSocket handshake (origin_policy.hpp).
#include "websocket/origin_policy.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/header_text.hpp"
#include "http/request_target.hpp"
#include "net/authority.hpp"
#include "platform/platform.hpp"
#include "text/ascii.hpp"

namespace pelmora {

namespace http = boost::beast::http;

namespace {

struct Origin {
    std::string_view scheme;
    Authority authority;
};

// A browser serialises an origin as scheme://host[:port], nothing more; an
// opaque origin ("null") or anything else names no host.
std::optional<Origin> parse_origin(std::string_view text)
{
    std::size_t separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    auto authority = parse_authority(text.substr(separator + 3));
    if (!authority) return std::nullopt;
    return Origin{text.substr(0, separator), *authority};
}

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (ascii_iequals(scheme, "http")) return 80;
    if (ascii_iequals(scheme, "https")) return 443;
    return std::nullopt;
}

// The port left out on either side is the one the Origin's scheme implies:
// the browser drops a default port from the origin but may keep it in Host,
// and a proxy may do the opposite.
bool same_place(const Origin& origin, std::string_view other_text)
{
    auto other = parse_authority(other_text);
    if (!other || !ascii_iequals(origin.authority.host, other->host)) return false;
    auto implied = default_port(origin.scheme);
    auto origin_port = origin.authority.port ? origin.authority.port : implied;
    auto other_port = other->port ? other->port : implied;
    return origin_port == other_port;
}

// The first X-Forwarded-Host entry, the host the browser used in front of a
// proxy. Empty, it names nothing, and counts as no header at all: otherwise
// an empty value would switch the Host test off.
std::optional<std::string_view> forwarded_host(const http::request_header<>& request)
{
    auto list = first_value(request, "X-Forwarded-Host");
    if (!list) return std::nullopt;
    std::string_view first = first_list_entry(*list);
    if (first.empty()) return std::nullopt;
    return first;
}

OriginAndHostVerdict origin_verdict(const http::request_header<>& request, bool tls)
{
    auto origin_text = first_value(request, "Origin");
    if (!origin_text) return OriginAndHostVerdict::allowed;
    auto origin = parse_origin(*origin_text);
    if (!origin) return OriginAndHostVerdict::origin_not_allowed;

    // A plain-http page under the same name as a TLS front is another origin,
    // and so is one under the same name as our own TLS.
    if (tls && !ascii_iequals(origin->scheme, "https")) return OriginAndHostVerdict::origin_not_allowed;
    if (auto proto = first_value(request, "X-Forwarded-Proto")) {
        if (!ascii_iequals(origin->scheme, first_list_entry(*proto))) return OriginAndHostVerdict::origin_not_allowed;
    }
    if (auto host = requested_authority(request); host && same_place(*origin, *host)) {
        return OriginAndHostVerdict::allowed;
    }
    if (auto forwarded = forwarded_host(request); forwarded && same_place(*origin, *forwarded)) {
        return OriginAndHostVerdict::allowed;
    }
    return OriginAndHostVerdict::origin_not_allowed;
}

// The form in which two host names are compared.
std::string comparable_name(std::string_view name)
{
    if (name.ends_with('.')) name.remove_suffix(1);
    return ascii_lowered(name);
}

bool named_in(const std::string& name, const std::vector<std::string>& list)
{
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& entry) { return comparable_name(entry) == name; });
}

// Names that no one outside can point at this machine: literals, names the
// resolver never sends to public DNS, and the names the user vouches for.
bool host_name_allowed(const Authority& host, const OriginPolicy& policy)
{
    if (host.kind == HostKind::ipv6) return true;
    std::string name = comparable_name(host.host);
    if (name.empty()) return false;
    if (is_ipv4_address(name)) return true;
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    if (name.find('.') == std::string::npos) return true;
    for (std::string_view suffix : {".local", ".lan", ".home.arpa", ".internal"}) {
        if (name.ends_with(suffix)) return true;
    }
    return named_in(name, policy.own_host_names) || named_in(name, policy.allowed_hosts);
}

OriginAndHostVerdict host_verdict(const http::request_header<>& request, const OriginPolicy& policy)
{
    // A browser cannot add this header to a WebSocket handshake; a reverse
    // proxy in front sets it and answers for the names it serves.
    if (forwarded_host(request)) return OriginAndHostVerdict::allowed;
    auto host_text = requested_authority(request);
    if (!host_text) return OriginAndHostVerdict::host_not_allowed;
    auto host = parse_authority(*host_text);
    if (!host || !host_name_allowed(*host, policy)) return OriginAndHostVerdict::host_not_allowed;
    return OriginAndHostVerdict::allowed;
}

}  // namespace

OriginAndHostVerdict check_handshake_origin_and_host(const http::request_header<>& request, bool tls,
                                                     const OriginPolicy& policy)
{
    if (auto verdict = origin_verdict(request, tls); verdict != OriginAndHostVerdict::allowed) return verdict;
    return host_verdict(request, policy);
}

std::optional<std::string> refused_host_name(const http::request_header<>& request, bool tls,
                                             const OriginPolicy& policy)
{
    if (check_handshake_origin_and_host(request, tls, policy) != OriginAndHostVerdict::host_not_allowed) {
        return std::nullopt;
    }
    auto host_text = requested_authority(request);
    auto host = host_text ? parse_authority(*host_text) : std::nullopt;
    if (!host) return std::nullopt;
    std::string name = comparable_name(host->host);
    if (name.empty()) return std::nullopt;
    return name;
}

OriginPolicy make_origin_policy(std::vector<std::string> allowed_hosts)
{
    return OriginPolicy{.allowed_hosts = std::move(allowed_hosts), .own_host_names = platform::own_host_names()};
}

}  // namespace pelmora
