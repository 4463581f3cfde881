// The TLS settings pelmora serves with, as an Asio ssl::context made once at
// start from the certificate and key (tls_certificate.hpp): TLS 1.2 and 1.3
// only, OpenSSL's defaults at security level 2, no renegotiation, no
// compression, ALPN http/1.1 only, any SNI name taken.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "app/tls_certificate.hpp"

namespace pelmora {

// The one application protocol we speak. Browsers offer h2 first; a client
// that offers only protocols other than this one is refused with the
// no_application_protocol alert.
inline constexpr std::string_view TLS_ALPN_PROTOCOL = "http/1.1";

struct TlsContextResult {
    std::optional<boost::asio::ssl::context> context;
    std::string error;  // when there is none: one line, OpenSSL's reason in it
};

TlsContextResult make_tls_server_context(const TlsIdentity& identity);

}  // namespace pelmora
