// The server's TLS context (tls_context.hpp).
#include "app/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace pelmora {

namespace {

// In ALPN's wire form: a length byte, then the name.
constexpr unsigned char ALPN_OURS[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
static_assert(sizeof ALPN_OURS == TLS_ALPN_PROTOCOL.size() + 1);

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                unsigned int offered_length, void*)
{
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_length, ALPN_OURS, sizeof ALPN_OURS, offered, offered_length) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

std::string reason(std::string_view step, const boost::system::error_code& error)
{
    ERR_clear_error();
    return std::string(step) + ": " + error.message();
}

}  // namespace

TlsContextResult make_tls_server_context(const TlsIdentity& identity)
{
    namespace ssl = boost::asio::ssl;
    ssl::context context(ssl::context::tls_server);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_security_level(native, 2);
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
        ERR_clear_error();
        return {std::nullopt, "this OpenSSL cannot limit TLS to versions 1.2 and 1.3"};
    }
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // TLS 1.2 with forward secrecy and an AEAD only; TLS 1.3 has nothing
    // else. Every browser of the last years offers one of these.
    if (SSL_CTX_set_cipher_list(native, TLS12_CIPHERS) != 1) {
        ERR_clear_error();
        return {std::nullopt, "this OpenSSL has none of the TLS 1.2 ECDHE AEAD suites"};
    }
    SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
    // No servername callback: OpenSSL then takes any SNI name, or none, and
    // serves the one certificate.

    boost::system::error_code error;
    context.use_certificate_chain(boost::asio::buffer(identity.certificate_chain_pem), error);
    if (error) return {std::nullopt, reason("the certificate cannot be used", error)};
    context.use_private_key(boost::asio::buffer(identity.private_key_pem), ssl::context::pem, error);
    // OpenSSL checks here that it is the certificate's key.
    if (error) return {std::nullopt, reason("the private key cannot be used", error)};
    return {std::move(context), {}};
}

}  // namespace pelmora
