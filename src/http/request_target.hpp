// What a request names: the path of its target, and the host it is meant
// for (RFC 9112, 3.2): the authority of an absolute-form target, else the
// Host header. Also what makes a Host value valid at all.
#pragma once

#include <optional>
#include <string_view>

#include <boost/beast/http/message.hpp>

namespace pelmora {

// The path part of a request target: the query cut off; an absolute-form
// target ("http://host/x") gives its path, "/" when it has none.
std::string_view request_path(std::string_view target);

// The authority of an absolute-form target ("http://host:port/x" gives
// "host:port"); nullopt for any other form.
std::optional<std::string_view> absolute_form_authority(std::string_view target);

// Whether `value` is a Host value: empty (the target had no authority,
// RFC 9112 3.2), or an authority as parse_authority (net/authority.hpp)
// reads one, without a "%": no browser sends an IPv6 zone ("[fe80::1%lo]"),
// and a name with one is no name.
bool is_valid_host_value(std::string_view value);

// One of the four forms of request target (RFC 9112 3.2): origin-form
// ("/..."), absolute-form ("http://host/..."), authority-form for CONNECT
// ("host:port") and asterisk-form ("*", OPTIONS's, taken with any method).
// Anything else ("index.html") is answered 400.
bool has_valid_target_form(const boost::beast::http::request_header<>& request);

// RFC 9112 (3.2): an HTTP/1.1 request has exactly one Host header, any
// request at most one, and it, like the authority of an absolute-form
// target, must be valid. A request that breaks this is answered 400.
bool has_acceptable_host(const boost::beast::http::request_header<>& request);

// The host[:port] the request is meant for, whose name the WebSocket
// endpoint judges: an absolute-form target's authority (the Host header is
// then ignored, RFC 9112 3.2.2), else the Host value; nullopt with neither.
std::optional<std::string_view> requested_authority(const boost::beast::http::request_header<>& request);

}  // namespace pelmora
