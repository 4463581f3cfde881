// What the TLS tests make and take apart with OpenSSL: PEM read back, DER,
// fingerprints, and a certificate of a kind pelmora never makes (an RSA key
// of any size).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "net/openssl_objects.hpp"

namespace pelmora::test {

using pelmora::BioPtr;
using pelmora::KeyPtr;
using pelmora::X509Ptr;

inline std::vector<X509Ptr> pem_certificates(std::string_view pem)
{
    std::vector<X509Ptr> found;
    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (X509* certificate = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) found.emplace_back(certificate);
    return found;
}

inline KeyPtr pem_key(std::string_view pem)
{
    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return KeyPtr(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
}

inline std::string bio_string(BIO* bio)
{
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

inline std::string der_of(X509* certificate)
{
    unsigned char* der = nullptr;
    int size = i2d_X509(certificate, &der);
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return bytes;
}

// SHA-256 of `bytes` as browsers and pelmora's console show a fingerprint:
// upper-case hex pairs joined by colons.
inline std::string hex_sha256(std::string_view bytes)
{
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string text;
    char two[4];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, i == 0 ? "%02X" : ":%02X", digest[i]);
        text += two;
    }
    return text;
}

struct PemPair {
    std::string certificate;
    std::string key;
};

// A self-signed RSA certificate for localhost with a key of `bits` bits.
inline PemPair rsa_self_signed(int bits)
{
    KeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    X509Ptr certificate(X509_new());
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    BioPtr certificate_out(BIO_new(BIO_s_mem()));
    BioPtr key_out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(certificate_out.get(), certificate.get());
    PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return {bio_string(certificate_out.get()), bio_string(key_out.get())};
}

}  // namespace pelmora::test
