// The server's TLS context, in handshakes over a socket pair with OpenSSL
// clients set up as old or unusual clients would be: which versions and
// application protocols get through, that a client can check the certificate
// for the names it carries, and which certificates the context refuses.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls_test_material.hpp"
#include "temp_dir.hpp"
#include "app/tls_context.hpp"

namespace pelmora {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using Stream = ssl::stream<asio::local::stream_protocol::socket>;

// The server's and the client's errors are kept apart, because one side may fail while the other
// only sees its socket closed. The version is the one the client observed.
struct Handshake {
    boost::system::error_code server;
    boost::system::error_code client;
    std::string alpn;  // what the server chose, as the client saw it
    int version = 0;
};

// OpenSSL's reason code of a handshake error.
int reason(const boost::system::error_code& error)
{
    // Only errors in the SSL category carry a packed OpenSSL code. Anything else, such as an end
    // of stream from the closed socket, gives -1.
    return error.category() == asio::error::get_ssl_category()
               ? ERR_GET_REASON(static_cast<unsigned long>(error.value()))
               : -1;
}

// How the client differs from OpenSSL's defaults: in its context, before
// the connection is made from it, and in the connection.
struct Client {
    // Both hooks default to doing nothing, so a bare Client is OpenSSL's default client, which
    // does not verify the server.
    std::function<void(ssl::context&)> context = [](ssl::context&) {};
    std::function<void(SSL*)> connection = [](SSL*) {};
};

// One handshake. A side that fails closes its socket, so that the other
// never waits for it.
Handshake handshake(ssl::context& server_context, const Client& set_up)
{
    asio::io_context io;
    asio::local::stream_protocol::socket server_socket(io), client_socket(io);
    // A connected pair of local sockets: both ends live in this process, with no network involved.
    asio::local::connect_pair(server_socket, client_socket);
    ssl::context client_context(ssl::context::tls_client);
    set_up.context(client_context);
    Stream server(std::move(server_socket), server_context);
    Stream client(std::move(client_socket), client_context);
    // Runs after the stream has created its SSL object and before the handshake, so per-connection
    // settings such as ALPN, SNI and verification take effect.
    set_up.connection(client.native_handle());

    Handshake result;
    server.async_handshake(ssl::stream_base::server, [&](boost::system::error_code error) {
        result.server = error;
        // Closing makes the peer's pending read end with an error instead of keeping io.run()
        // waiting.
        if (error) server.lowest_layer().close();
    });
    client.async_handshake(ssl::stream_base::client, [&](boost::system::error_code error) {
        result.client = error;
        if (error) {
            client.lowest_layer().close();
            return;
        }
        // When no protocol was chosen, the length stays 0 and `alpn` comes out empty.
        const unsigned char* chosen = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(client.native_handle(), &chosen, &length);
        result.alpn.assign(reinterpret_cast<const char*>(chosen), length);
        result.version = SSL_version(client.native_handle());
    });
    // Both handshakes are driven, interleaved, on this one thread until each has completed.
    io.run();
    // Empties OpenSSL's error queue for this thread, so errors from one handshake are not read as
    // the next one's.
    ERR_clear_error();
    return result;
}

void versions(ssl::context& context, int lowest, int highest)
{
    // TLS 1.0 and 1.1 need security level 0 on the client's side to be offered at all.
    SSL_CTX_set_security_level(context.native_handle(), 0);
    SSL_CTX_set_min_proto_version(context.native_handle(), lowest);
    SSL_CTX_set_max_proto_version(context.native_handle(), highest);
}

void offer_alpn(SSL* ssl, std::string_view wire)
{
    // SSL_set_alpn_protos returns 0 on success, the reverse of most OpenSSL calls.
    ASSERT_EQ(SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                                  static_cast<unsigned>(wire.size())),
              0);
}

class TlsServerContext : public testing::Test {
protected:
    void SetUp() override
    {
        auto made = make_or_reuse_own_certificate(dir.path, certificate_names({"mypc"}, {}, {}),
                                                  std::chrono::system_clock::now());
        ASSERT_TRUE(made.result.identity) << made.result.error;
        identity = *made.result.identity;
        authority_pem = made.authority_pem;
        auto result = make_tls_server_context(identity);
        ASSERT_TRUE(result.context) << result.error;
        // Held in an optional so that the context can be emplaced once SetUp has made it.
        context.emplace(std::move(*result.context));
    }

    // The client trusts exactly our authority and checks the certificate
    // for `name` (a host name or an address).
    Client trusting(std::string name)
    {
        Client client;
        client.context = [this](ssl::context& client_context) {
            client_context.add_certificate_authority(asio::buffer(authority_pem));
        };
        client.connection = [name](SSL* ssl) {
            SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            // This succeeds only for an address literal, which is then checked against the IP
            // names. Anything else clears the queued error and is checked as a host name, with SNI
            // set to it.
            if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
                ERR_clear_error();
                SSL_set1_host(ssl, name.c_str());
                SSL_set_tlsext_host_name(ssl, name.c_str());
            }
        };
        return client;
    }

    test::TempDir dir;
    TlsIdentity identity;
    std::string authority_pem;
    std::optional<ssl::context> context;
};

TEST_F(TlsServerContext, TakesTls12WithForwardSecrecyAndAnAeadOnly)
{
    struct {
        const char* name;
        const char* suites;  // what a TLS 1.2 client offers
        bool accepted;
    } cases[] = {
        {"ECDHE with AES-GCM", "ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"ECDHE with ChaCha20-Poly1305", "ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"ECDHE with AES-CBC and SHA-1", "ECDHE-ECDSA-AES128-SHA", false},
        {"ECDHE with AES-CBC and SHA-256", "ECDHE-ECDSA-AES128-SHA256", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.context = [&](ssl::context& client_context) {
            versions(client_context, TLS1_2_VERSION, TLS1_2_VERSION);
            SSL_CTX_set_security_level(client_context.native_handle(), 0);
            ASSERT_EQ(SSL_CTX_set_cipher_list(client_context.native_handle(), c.suites), 1);
        };
        auto result = handshake(*context, client);
        // An empty server error means the server completed the handshake, which must happen
        // exactly for the accepted suites.
        EXPECT_EQ(!result.server, c.accepted) << result.server.message();
        if (!c.accepted) {
            EXPECT_EQ(reason(result.server), SSL_R_NO_SHARED_CIPHER) << result.server.message();
        }
    }
}

TEST_F(TlsServerContext, TakesTls12And13OnlyAndRefusesOlderVersions)
{
    struct {
        const char* name;
        int lowest, highest;
        int expected;  // 0: refused
    } cases[] = {
        {"1.0 only", TLS1_VERSION, TLS1_VERSION, 0},
        {"1.1 only", TLS1_1_VERSION, TLS1_1_VERSION, 0},
        {"1.0 to 1.1", TLS1_VERSION, TLS1_1_VERSION, 0},
        {"1.2 only", TLS1_2_VERSION, TLS1_2_VERSION, TLS1_2_VERSION},
        {"1.3 only", TLS1_3_VERSION, TLS1_3_VERSION, TLS1_3_VERSION},
        {"1.0 to 1.3", TLS1_VERSION, TLS1_3_VERSION, TLS1_3_VERSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.context = [&](ssl::context& client_context) { versions(client_context, c.lowest, c.highest); };
        auto result = handshake(*context, client);
        if (c.expected == 0) {
            EXPECT_EQ(reason(result.server), SSL_R_UNSUPPORTED_PROTOCOL) << result.server.message();
            // A refused version fails on both sides, with the server reporting an unsupported
            // protocol.
            EXPECT_TRUE(result.client) << "the client got through";
        } else {
            EXPECT_FALSE(result.server) << result.server.message();
            EXPECT_FALSE(result.client) << result.client.message();
            EXPECT_EQ(result.version, c.expected);
        }
    }
}

TEST_F(TlsServerContext, AnswersHttp11ToAlpnAndRefusesAClientOfferingOnlyOthers)
{
    struct {
        const char* name;
        std::string_view offer;  // ALPN's wire form; empty: none offered
        const char* chosen;      // nullptr: refused
    } cases[] = {
        {"h2 first, as browsers", std::string_view("\x02h2\x08http/1.1", 12), "http/1.1"},
        {"http/1.1 alone", std::string_view("\x08http/1.1", 9), "http/1.1"},
        {"no ALPN", {}, ""},
        {"h2 alone", std::string_view("\x02h2", 3), nullptr},
        {"h2 and http/1.0", std::string_view("\x02h2\x08http/1.0", 12), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.connection = [&](SSL* ssl) {
            if (!c.offer.empty()) offer_alpn(ssl, c.offer);
        };
        auto result = handshake(*context, client);
        if (c.chosen == nullptr) {
            // An offer without http/1.1 is answered with an alert, which the client reports as no
            // application protocol, and the server fails too.
            EXPECT_EQ(reason(result.client), SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL) << result.client.message();
            EXPECT_TRUE(result.server);
        } else {
            EXPECT_FALSE(result.server) << result.server.message();
            EXPECT_FALSE(result.client) << result.client.message();
            EXPECT_EQ(result.alpn, c.chosen);
        }
    }
}

TEST_F(TlsServerContext, ServesItsCertificateToAClientCheckingAnyOfItsNamesWhateverTheSni)
{
    for (const char* name : {"localhost", "mypc", "127.0.0.1", "::1"}) {
        SCOPED_TRACE(name);
        auto result = handshake(*context, trusting(name));
        EXPECT_FALSE(result.server) << result.server.message();
        EXPECT_FALSE(result.client) << result.client.message();
    }
    // A name the certificate does not carry: the client refuses, and so the
    // check above is one that can fail.
    auto other = handshake(*context, trusting("other.example"));
    EXPECT_EQ(reason(other.client), SSL_R_CERTIFICATE_VERIFY_FAILED) << other.client.message();

    Client sni;
    // This client does not verify. It sends a name the certificate lacks, and the handshake still
    // succeeds on both sides.
    sni.connection = [](SSL* ssl) { SSL_set_tlsext_host_name(ssl, "nowhere.example"); };
    auto unknown_sni = handshake(*context, sni);
    EXPECT_FALSE(unknown_sni.server) << unknown_sni.server.message();
    EXPECT_FALSE(unknown_sni.client) << unknown_sni.client.message();
}

TEST(TlsServerContextRefusal, NamesWhatIsWrongWithTheCertificate)
{
    test::TempDir first, second;
    const auto now = std::chrono::system_clock::now();
    // Two certificates from separate folders, each with its own key, used to build a mismatched
    // pair.
    auto a = make_or_reuse_own_certificate(first.path, certificate_names({}, {}, {}), now).result.identity;
    auto b = make_or_reuse_own_certificate(second.path, certificate_names({}, {}, {}), now).result.identity;
    ASSERT_TRUE(a && b);
    test::PemPair weak = test::rsa_self_signed(1024);
    struct {
        const char* name;
        TlsIdentity identity;
        const char* reason;
    } cases[] = {
        {"RSA key below security level 2", TlsIdentity{weak.certificate, weak.key, "", {}}, "too small"},
        {"key of another certificate", TlsIdentity{a->certificate_chain_pem, b->private_key_pem, "", {}},
         "the private key cannot be used: key values mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = make_tls_server_context(c.identity);
        EXPECT_FALSE(result.context);
        EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
    }
    test::PemPair strong = test::rsa_self_signed(2048);
    auto accepted = make_tls_server_context(TlsIdentity{strong.certificate, strong.key, "", {}});
    EXPECT_TRUE(accepted.context) << accepted.error;
}

}  // namespace
}  // namespace pelmora
