// The TLS certificate: the one pelmora makes (its names, key, usage and
// validity, its files, when it is made again), the user's own loaded or
// refused with a reason, and the names a made certificate carries.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "file_contents.hpp"
#include "tls_test_material.hpp"
#include "temp_dir.hpp"
#include "app/tls_certificate.hpp"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

constexpr auto DAY = 24h;

struct SubjectAltNames {
    std::set<std::string> dns;
    std::set<std::string> ip;
};

SubjectAltNames subject_alt_names(X509* certificate)
{
    SubjectAltNames found;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        const unsigned char* data = ASN1_STRING_get0_data(name->d.ia5);
        std::size_t size = static_cast<std::size_t>(ASN1_STRING_length(name->d.ia5));
        if (name->type == GEN_DNS) found.dns.emplace(reinterpret_cast<const char*>(data), size);
        if (name->type == GEN_IPADD && size == 4) {
            boost::asio::ip::address_v4::bytes_type bytes;
            std::copy(data, data + 4, bytes.begin());
            found.ip.insert(boost::asio::ip::address_v4(bytes).to_string());
        }
        if (name->type == GEN_IPADD && size == 16) {
            boost::asio::ip::address_v6::bytes_type bytes;
            std::copy(data, data + 16, bytes.begin());
            found.ip.insert(boost::asio::ip::address_v6(bytes).to_string());
        }
    }
    GENERAL_NAMES_free(names);
    return found;
}

std::chrono::seconds validity(X509* certificate)
{
    int days = 0;
    int seconds = 0;
    EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate)), 1);
    return std::chrono::days(days) + std::chrono::seconds(seconds);
}

bool valid_at(X509* certificate, std::chrono::system_clock::time_point at)
{
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    return X509_cmp_time(X509_get0_notBefore(certificate), &t) < 0 && X509_cmp_time(X509_get0_notAfter(certificate), &t) > 0;
}

unsigned file_mode(const fs::path& file)
{
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_mode & 07777;
}

// umask 0 for as long as it lives: a file then gets exactly the mode it was
// created with.
struct NoUmask {
    mode_t old = ::umask(0);
    ~NoUmask() { ::umask(old); }
};

const CertificateNames NAMES = certificate_names({"mypc", "mypc.corp.example"}, {"VNC.Example.org.", "10.9.8.7"},
                                                 {"127.0.0.1", "192.168.1.20", "fe80::1"});

TEST(SelfSignedCertificate, IsAServerCertificateForEveryNameOfTheMachine)
{
    TempDir dir;
    const auto now = std::chrono::system_clock::now();
    SelfSignedResult made;
    {
        NoUmask open_umask;
        made = make_or_reuse_self_signed(dir.path, NAMES, now);
    }
    ASSERT_TRUE(made.result.identity) << made.result.error;
    EXPECT_EQ(made.outcome, SelfSignedOutcome::made);
    const TlsIdentity& identity = *made.result.identity;

    // What is served is what is kept.
    EXPECT_EQ(identity.certificate_chain_pem, dir.read("pelmora-tls.crt"));
    EXPECT_EQ(identity.private_key_pem, dir.read("pelmora-tls.key"));
    EXPECT_EQ(file_mode(dir.path / "pelmora-tls.key"), 0600u);
    EXPECT_FALSE(fs::exists(dir.path / "pelmora-tls.key.new"));
    EXPECT_FALSE(fs::exists(dir.path / "pelmora-tls.crt.new"));

    auto certificates = test::pem_certificates(identity.certificate_chain_pem);
    ASSERT_EQ(certificates.size(), 1u);
    X509* certificate = certificates.front().get();
    test::KeyPtr key = test::pem_key(identity.private_key_pem);
    ASSERT_TRUE(key);

    SubjectAltNames names = subject_alt_names(certificate);
    EXPECT_EQ(names.dns, (std::set<std::string>{"localhost", "mypc", "mypc.corp.example", "vnc.example.org"}));
    EXPECT_EQ(names.ip, (std::set<std::string>{"127.0.0.1", "::1", "10.9.8.7", "192.168.1.20", "fe80::1"}));

    EXPECT_EQ(X509_get_key_usage(certificate), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_extended_key_usage(certificate), static_cast<std::uint32_t>(XKU_SSL_SERVER));
    EXPECT_TRUE(X509_get_extension_flags(certificate) & EXFLAG_BCONS);
    EXPECT_EQ(X509_check_ca(certificate), 0);
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_ecdsa_with_SHA256);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
    char group[64] = {};
    EXPECT_EQ(EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_check_private_key(certificate, key.get()), 1);
    test::KeyPtr public_key(X509_get_pubkey(certificate));
    EXPECT_EQ(X509_verify(certificate, public_key.get()), 1);

    EXPECT_LE(validity(certificate), std::chrono::days(SELF_SIGNED_VALIDITY_DAYS));
    EXPECT_GE(validity(certificate), std::chrono::days(SELF_SIGNED_VALIDITY_DAYS - 1));
    EXPECT_TRUE(valid_at(certificate, now));

    EXPECT_EQ(identity.fingerprint, test::hex_sha256(test::der_of(certificate)));
}

TEST(SelfSignedCertificate, IsReusedWhileValidAndMadeAgainOnceExpired)
{
    TempDir dir;
    const auto now = std::chrono::system_clock::now();
    auto first = make_or_reuse_self_signed(dir.path, NAMES, now);
    ASSERT_TRUE(first.result.identity) << first.result.error;
    const std::string first_certificate = dir.read("pelmora-tls.crt");
    const std::string first_key = dir.read("pelmora-tls.key");

    auto later = make_or_reuse_self_signed(dir.path, certificate_names({"renamed"}, {}, {}), now + 800 * DAY);
    ASSERT_TRUE(later.result.identity) << later.result.error;
    EXPECT_EQ(later.outcome, SelfSignedOutcome::reused);
    EXPECT_EQ(later.result.identity->fingerprint, first.result.identity->fingerprint);
    EXPECT_EQ(dir.read("pelmora-tls.crt"), first_certificate);
    EXPECT_EQ(dir.read("pelmora-tls.key"), first_key);

    const auto expired_at = now + 826 * DAY;
    auto remade = make_or_reuse_self_signed(dir.path, certificate_names({"renamed"}, {}, {}), expired_at);
    ASSERT_TRUE(remade.result.identity) << remade.result.error;
    EXPECT_EQ(remade.outcome, SelfSignedOutcome::remade_expired);
    EXPECT_NE(remade.result.identity->fingerprint, first.result.identity->fingerprint);
    EXPECT_NE(dir.read("pelmora-tls.key"), first_key);
    EXPECT_EQ(file_mode(dir.path / "pelmora-tls.key") & 077u, 0u);
    auto certificates = test::pem_certificates(dir.read("pelmora-tls.crt"));
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_TRUE(valid_at(certificates.front().get(), expired_at));
    EXPECT_TRUE(subject_alt_names(certificates.front().get()).dns.contains("renamed"));

    auto again = make_or_reuse_self_signed(dir.path, NAMES, expired_at + DAY);
    ASSERT_TRUE(again.result.identity) << again.result.error;
    EXPECT_EQ(again.outcome, SelfSignedOutcome::reused);
    EXPECT_EQ(again.result.identity->fingerprint, remade.result.identity->fingerprint);
}

struct BrokenPairCase {
    const char* name;
    std::function<void(const TempDir&, const TempDir& other)> spoil;
    const char* reason;
};

const BrokenPairCase BROKEN_PAIRS[] = {
    {"key_missing", [](const TempDir& d, const TempDir&) { fs::remove(d.path / "pelmora-tls.key"); },
     "pelmora-tls.key is missing beside"},
    {"certificate_missing", [](const TempDir& d, const TempDir&) { fs::remove(d.path / "pelmora-tls.crt"); },
     "pelmora-tls.crt is missing beside"},
    {"key_not_pem", [](const TempDir& d, const TempDir&) { d.write("pelmora-tls.key", "not a key\n"); },
     "holds no PEM private key"},
    {"certificate_not_pem", [](const TempDir& d, const TempDir&) { d.write("pelmora-tls.crt", "\x30\x82\x01\x00"); },
     "holds no PEM certificate"},
    {"key_of_another_pair",
     [](const TempDir& d, const TempDir& other) {
         fs::copy_file(other.path / "pelmora-tls.key", d.path / "pelmora-tls.key",
                       fs::copy_options::overwrite_existing);
     },
     "is not the key of the certificate"},
    {"key_readable_by_others",
     [](const TempDir& d, const TempDir&) { fs::permissions(d.path / "pelmora-tls.key", fs::perms(0644)); },
     "can be read by other users (mode 0644)"},
};

// Two folders, each with a pair of our own: one to spoil, one to take a
// wrong key or a second certificate from.
template <class Case>
class TwoMadePairs : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        for (const TempDir* d : {&dir, &other}) {
            auto made = make_or_reuse_self_signed(d->path, NAMES, now);
            ASSERT_TRUE(made.result.identity) << made.result.error;
        }
    }

    TempDir dir;
    TempDir other;
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

class SelfSignedPairBroken : public TwoMadePairs<BrokenPairCase> {};

TEST_P(SelfSignedPairBroken, IsRefusedWithAReasonAndLeftAsItIs)
{
    GetParam().spoil(dir, other);
    const std::string certificate = dir.read("pelmora-tls.crt");
    const std::string key = dir.read("pelmora-tls.key");

    // Expired or not: only an intact pair is replaced.
    for (auto at : {now, now + 900 * DAY}) {
        auto result = make_or_reuse_self_signed(dir.path, NAMES, at);
        EXPECT_FALSE(result.result.identity);
        EXPECT_NE(result.result.error.find(GetParam().reason), std::string::npos) << result.result.error;
        EXPECT_NE(result.result.error.find("to have a new pair made"), std::string::npos) << result.result.error;
        EXPECT_EQ(result.result.error.find('\n'), std::string::npos);
        EXPECT_EQ(dir.read("pelmora-tls.crt"), certificate);
        EXPECT_EQ(dir.read("pelmora-tls.key"), key);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SelfSignedPairBroken, testing::ValuesIn(BROKEN_PAIRS),
                         [](const testing::TestParamInfo<BrokenPairCase>& info) { return std::string(info.param.name); });

// The user's own files: a made pair copied under names of the user's, then
// spoilt one way each.
struct OwnFilesCase {
    const char* name;
    std::function<void(const TempDir&, const TempDir& other)> prepare;
    const char* reason;  // nullptr: loads
};

std::string encrypted_key(const std::string& pem)
{
    test::KeyPtr key = test::pem_key(pem);
    test::BioPtr out(BIO_new(BIO_s_mem()));
    static const char PASSPHRASE[] = "secret";
    PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(PASSPHRASE),
                             sizeof PASSPHRASE - 1, nullptr, nullptr);
    return test::bio_string(out.get());
}

void write_key(const TempDir& d, std::string_view bytes)
{
    d.write("my.key", bytes);
    fs::permissions(d.path / "my.key", fs::perms(0600));
}

const OwnFilesCase OWN_FILES[] = {
    {"good", [](const TempDir&, const TempDir&) {}, nullptr},
    {"good_with_its_chain",
     [](const TempDir& d, const TempDir& other) {
         d.write("my.crt", d.read("pelmora-tls.crt") + "Bag Attributes: x\n" + other.read("pelmora-tls.crt"));
     },
     nullptr},
    {"certificate_missing", [](const TempDir& d, const TempDir&) { fs::remove(d.path / "my.crt"); },
     "my.crt cannot be read: No such file or directory"},
    {"key_missing", [](const TempDir& d, const TempDir&) { fs::remove(d.path / "my.key"); },
     "my.key cannot be read: No such file or directory"},
    {"certificate_is_a_folder",
     [](const TempDir& d, const TempDir&) {
         fs::remove(d.path / "my.crt");
         fs::create_directory(d.path / "my.crt");
     },
     "my.crt"},
    {"certificate_far_too_large",
     [](const TempDir& d, const TempDir&) { d.write("my.crt", d.read("my.crt") + std::string(1024 * 1024, '\n')); },
     "my.crt is larger than 1 MiB: not a PEM certificate or key"},
    {"certificate_not_pem", [](const TempDir& d, const TempDir&) { d.write("my.crt", "MIIB...\n"); },
     "my.crt holds no PEM certificate"},
    {"key_in_the_certificate_file", [](const TempDir& d, const TempDir&) { d.write("my.crt", d.read("my.key")); },
     "my.crt holds no PEM certificate"},
    {"chain_cut_short",
     [](const TempDir& d, const TempDir& other) {
         std::string second = other.read("pelmora-tls.crt");
         d.write("my.crt", d.read("my.crt") + second.substr(0, second.size() / 2));
     },
     "my.crt: certificate 2 is not valid PEM"},
    {"key_not_pem", [](const TempDir& d, const TempDir&) { write_key(d, d.read("my.crt")); },
     "my.key holds no PEM private key"},
    {"key_of_another_certificate",
     [](const TempDir& d, const TempDir& other) { write_key(d, other.read("pelmora-tls.key")); },
     "the key in"},
    {"key_encrypted", [](const TempDir& d, const TempDir&) { write_key(d, encrypted_key(d.read("my.key"))); },
     "my.key is encrypted with a passphrase"},
    {"key_readable_by_the_group",
     [](const TempDir& d, const TempDir&) { fs::permissions(d.path / "my.key", fs::perms(0640)); },
     "my.key can be read by other users (mode 0640)"},
};

class OwnCertificateFiles : public TwoMadePairs<OwnFilesCase> {};

TEST_P(OwnCertificateFiles, LoadOrGiveTheReason)
{
    dir.write("my.crt", dir.read("pelmora-tls.crt"));
    write_key(dir, dir.read("pelmora-tls.key"));
    GetParam().prepare(dir, other);

    TlsIdentityResult result = load_tls_identity(dir.path / "my.crt", dir.path / "my.key");
    if (GetParam().reason == nullptr) {
        ASSERT_TRUE(result.identity) << result.error;
        auto chain = test::pem_certificates(result.identity->certificate_chain_pem);
        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain.size(), test::pem_certificates(dir.read("my.crt")).size());
        EXPECT_EQ(result.identity->certificate_chain_pem.find("Bag Attributes"), std::string::npos);
        // The server's own certificate, the first, is the one a browser shows.
        EXPECT_EQ(result.identity->fingerprint, test::hex_sha256(test::der_of(chain.front().get())));
        EXPECT_EQ(result.identity->fingerprint,
                  make_or_reuse_self_signed(dir.path, NAMES, now).result.identity->fingerprint);
        test::KeyPtr key = test::pem_key(result.identity->private_key_pem);
        ASSERT_TRUE(key);
        EXPECT_EQ(X509_check_private_key(chain.front().get(), key.get()), 1);
    } else {
        EXPECT_FALSE(result.identity);
        EXPECT_NE(result.error.find(GetParam().reason), std::string::npos) << result.error;
        EXPECT_EQ(result.error.find('\n'), std::string::npos) << result.error;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OwnCertificateFiles, testing::ValuesIn(OWN_FILES),
                         [](const testing::TestParamInfo<OwnFilesCase>& info) { return std::string(info.param.name); });

TEST(CertificateNames, AreNormalisedEachOnceAndLeaveOutWhatACertificateCannotName)
{
    CertificateNames names = certificate_names({"MyPC", "mypc.corp.example.", "localhost"},
                                               {"[::1]", "mypc", "", ".", "caf\xC3\xA9.example", "a b", "10.0.0.1",
                                                "[fe80::1]"},
                                               {"127.0.0.1", "fe80::0001", "fe80::1%eth0", "10.0.0.1", "nonsense"});
    EXPECT_EQ(names.dns_names, (std::vector<std::string>{"localhost", "mypc", "mypc.corp.example"}));
    EXPECT_EQ(names.ip_addresses, (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.1", "fe80::1"}));
}

}  // namespace
}  // namespace pelmora
