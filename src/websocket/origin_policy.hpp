// Which WebSocket handshakes may drive the VNC server: the Origin of the page
// that opens the socket, and the Host name the browser used to reach us.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http/message.hpp>

namespace pelmora {

// Made once at start; the same for every handshake.
struct OriginPolicy {
    // config.toml's `allowed_hosts`, as written there.
    std::vector<std::string> allowed_hosts;
    // This machine's own names (platform::own_host_names()).
    std::vector<std::string> own_host_names;
};

enum class OriginAndHostVerdict { allowed, origin_not_allowed, host_not_allowed };

// The Origin test, then the Host test; the first that fails decides.
//
// Origin (cross-site WebSocket hijacking): a handshake without Origin passes.
// Otherwise the Origin must be scheme://host[:port] and name the same host
// and port as the request's host (requested_authority: the Host header, or
// an absolute-form target's authority) or the first X-Forwarded-Host value,
// a missing port standing for the scheme's default (http 80, https 443) on
// either side.
// With X-Forwarded-Proto present, the Origin's scheme must equal its first
// value; on a TLS connection (`tls`) it must be https, so that a Host
// without a port stands for 443 there.
//
// Host (DNS rebinding): without X-Forwarded-Host (an empty one counts as
// none), the request's host name (port removed, ASCII case ignored, one
// trailing dot ignored) must be one no
// outside DNS name can claim: an IPv4 literal, a bracketed IPv6 literal,
// localhost or *.localhost, a single label, *.local, *.lan, *.home.arpa,
// *.internal, one of `own_host_names`, or one of `allowed_hosts`. This holds
// whether or not the handshake carries an Origin. A missing or malformed
// Host fails.
OriginAndHostVerdict check_handshake_origin_and_host(const boost::beast::http::request_header<>& request, bool tls,
                                                     const OriginPolicy& policy);

// The host name a handshake was refused for by the Host test (port removed,
// in lower case, no trailing dot), the one a user would add to
// `allowed_hosts`; none when the handshake passes both tests, fails the
// Origin test, or names no host at all. `tls` as for the tests above.
std::optional<std::string> refused_host_name(const boost::beast::http::request_header<>& request, bool tls,
                                             const OriginPolicy& policy);

// The policy for this machine: `allowed_hosts` from the configuration and the
// names the system gives for itself (asked once, here).
OriginPolicy make_origin_policy(std::vector<std::string> allowed_hosts);

}  // namespace pelmora
