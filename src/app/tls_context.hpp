// The TLS settings pelmora serves with, as an Asio ssl::context made once at
// start from the certificate and key (tls_certificate.hpp): TLS 1.2 and 1.3
// only, TLS 1.2 with ECDHE and AEAD suites only, security level 2, no
// renegotiation, no compression, ALPN http/1.1 only, any SNI name taken.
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

// The TLS 1.2 suites taken, for ECDSA keys (ours) and RSA keys (a user's own).
inline constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

struct TlsContextResult {
    std::optional<boost::asio::ssl::context> context;
    std::string error;  // when there is none: one line, OpenSSL's reason in it
};

TlsContextResult make_tls_server_context(const TlsIdentity& identity);

}  // namespace pelmora
