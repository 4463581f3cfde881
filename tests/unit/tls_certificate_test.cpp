// The TLS certificates: pelmora's authority and the server certificate it
// signs (names, keys, usage and validity, files, when each is made again),
// the user's own loaded or refused with a reason, the names a made
// certificate carries and the decision to make it anew.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "file_contents.hpp"
#include "tls_test_material.hpp"
#include "temp_dir.hpp"
#include "app/certificate_names.hpp"
#include "app/tls_certificate.hpp"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// One day as a chrono duration; the tables below place each call a whole number of days after
// `now`, as in now + 2 * DAY.
constexpr auto DAY = 24h;

// The DNS and IP entries of a certificate's subject alternative names. They are kept as sets, so
// comparisons ignore order and duplicates.
struct SubjectAltNames {
    std::set<std::string> dns;
    std::set<std::string> ip;
};

// If the certificate has no subject-alternative-name extension, `names` is null and the loop never
// runs, so both sets come back empty.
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

// ASN1_TIME_diff splits the span from notBefore to notAfter into whole days plus the seconds left
// over. A span of exactly 397 days gives days = 397 and seconds = 0. If a time cannot be read, the
// EXPECT records the failure and 0 is returned.
std::chrono::seconds validity(X509* certificate)
{
    int days = 0;
    int seconds = 0;
    EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate)), 1);
    return std::chrono::days(days) + std::chrono::seconds(seconds);
}

// Decides by X509_cmp_time whether `at` lies after the start of the certificate and before its
// end.
bool valid_at(X509* certificate, std::chrono::system_clock::time_point at)
{
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    return X509_cmp_time(X509_get0_notBefore(certificate), &t) < 0 &&
           X509_cmp_time(X509_get0_notAfter(certificate), &t) > 0;
}

// Masking with 07777 strips the file-type bits and keeps the permission bits plus setuid, setgid
// and sticky, so the result compares directly with 0600. If stat fails, a failure is recorded and
// the zeroed struct yields 0.
unsigned file_mode(const fs::path& file)
{
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_mode & 07777;
}

// umask 0 for as long as it lives: a file then gets exactly the mode it was
// created with.
struct NoUmask {
    // umask returns the mask it replaces; the mask is kept here so that the destructor can put it
    // back.
    mode_t old = ::umask(0);
    ~NoUmask() { ::umask(old); }
};

const CertificateNames NAMES = certificate_names({"mypc", "mypc.corp.example"}, {"VNC.Example.org.", "10.9.8.7"},
                                                 {"127.0.0.1", "192.168.1.20", "fe80::1"});

// Whether `pem`'s first certificate is valid for `name` at `at` under the
// authority `authority_pem` alone, as a device that trusts it checks it.
bool verified(const std::string& authority_pem, const std::string& pem, std::chrono::system_clock::time_point at)
{
    auto authorities = test::pem_certificates(authority_pem);
    auto chain = test::pem_certificates(pem);
    // Exactly one authority certificate is required. An empty chain is false rather than an error.
    if (authorities.size() != 1 || chain.empty()) return false;
    std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), X509_STORE_free);
    // The store holds this authority alone and no system roots, so success means the certificate
    // was signed by it.
    X509_STORE_add_cert(store.get(), authorities.front().get());
    std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    // No untrusted intermediates are passed, so only the first certificate of `pem` is checked,
    // directly against the authority.
    X509_STORE_CTX_init(context.get(), store.get(), chain.front().get(), nullptr);
    // Fixing the check time lets a test verify at dates days or years ahead without waiting for
    // them.
    X509_STORE_CTX_set_time(context.get(), 0, std::chrono::system_clock::to_time_t(at));
    // The server purpose makes verification also require a certificate that may be used by a TLS
    // server, not only a valid signature.
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    return X509_verify_cert(context.get()) == 1;
}

// Returns the curve name of an EC key, such as "prime256v1". The buffer is zeroed first, so a
// failed query records a failure and returns "".
std::string group_of(EVP_PKEY* key)
{
    char group[64] = {};
    EXPECT_EQ(EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr), 1);
    return group;
}

TEST(OwnCertificate, AnAuthorityOfItsOwnSignsAServerCertificateForEveryNameOfTheMachine)
{
    TempDir dir;
    const auto now = std::chrono::system_clock::now();
    OwnCertificateResult made;
    {
        // Inside this scope files get exactly the modes the code under test creates them with, so
        // the 0600 checks below test that code rather than the umask of the test run. The old mask
        // is restored before the later calls.
        NoUmask open_umask;
        made = make_or_reuse_own_certificate(dir.path, NAMES, now);
    }
    ASSERT_TRUE(made.result.identity) << made.result.error;
    EXPECT_EQ(made.outcome, OwnOutcome::made);
    const TlsIdentity& identity = *made.result.identity;

    // What is served is what is kept; both keys the owner's alone.
    EXPECT_EQ(identity.certificate_chain_pem, dir.read("pelmora-tls.crt"));
    EXPECT_EQ(identity.private_key_pem, dir.read("pelmora-tls.key"));
    EXPECT_EQ(made.authority_pem, dir.read("pelmora-ca.crt"));
    for (const char* key_file : {"pelmora-tls.key", "pelmora-ca.key"}) {
        EXPECT_EQ(file_mode(dir.path / key_file), 0600u) << key_file;
    }
    // A successful make leaves no file with the .new suffix behind in the folder.
    for (const char* left :
         {"pelmora-tls.key.new", "pelmora-tls.crt.new", "pelmora-ca.key.new", "pelmora-ca.crt.new"}) {
        EXPECT_FALSE(fs::exists(dir.path / left)) << left;
    }

    // The authority: for signing server certificates and nothing below them.
    auto authorities = test::pem_certificates(made.authority_pem);
    ASSERT_EQ(authorities.size(), 1u);
    X509* authority = authorities.front().get();
    test::KeyPtr authority_key = test::pem_key(dir.read("pelmora-ca.key"));
    ASSERT_TRUE(authority_key);
    EXPECT_EQ(X509_check_private_key(authority, authority_key.get()), 1);
    // X509_check_ca returns 1 for a certificate whose basic constraints mark it as an authority. A
    // path length of 0 allows it to sign end-entity certificates only.
    EXPECT_EQ(X509_check_ca(authority), 1);
    EXPECT_EQ(X509_get_pathlen(authority), 0);
    EXPECT_EQ(X509_get_key_usage(authority), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    // EXFLAG_SS marks the authority as self-issued, which makes it the root that a device
    // installs.
    EXPECT_TRUE(X509_get_extension_flags(authority) & EXFLAG_SS);
    EXPECT_EQ(group_of(authority_key.get()), "prime256v1");
    EXPECT_EQ(validity(authority), std::chrono::days(AUTHORITY_VALIDITY_DAYS));
    EXPECT_TRUE(valid_at(authority, now));
    // Both fingerprints are SHA-256 over the DER encoding, in the hex form the test helper
    // produces.
    EXPECT_EQ(made.authority_fingerprint, test::hex_sha256(test::der_of(authority)));
    // Its name says whose it is, and is its own: a device finds an issuer by
    // name, and two authorities of one name would be taken for each other.
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(authority), subject, sizeof subject);
    EXPECT_TRUE(std::string(subject).starts_with("/O=pelmora/OU=")) << subject;
    EXPECT_TRUE(std::string(subject).ends_with("/CN=pelmora authority on mypc")) << subject;
    // This second folder uses the same names and the same `now`, yet its authority's subject must
    // differ from the first one's, so some part of the name has to vary from one authority to the
    // next.
    TempDir another;
    auto other = make_or_reuse_own_certificate(another.path, NAMES, now);
    ASSERT_TRUE(other.result.identity);
    auto other_authority = test::pem_certificates(other.authority_pem);
    EXPECT_NE(X509_NAME_cmp(X509_get_subject_name(authority), X509_get_subject_name(other_authority.front().get())), 0);

    // The server's: signed by it, for every name, for 397 days.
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
    // Basic constraints are present, and with X509_check_ca returning 0 they explicitly say this
    // certificate is not an authority.
    EXPECT_TRUE(X509_get_extension_flags(certificate) & EXFLAG_BCONS);
    EXPECT_EQ(X509_check_ca(certificate), 0);
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_ecdsa_with_SHA256);
    EXPECT_EQ(group_of(key.get()), "prime256v1");
    EXPECT_EQ(X509_check_private_key(certificate, key.get()), 1);
    // X509_check_issued compares names and key identifiers only. verified() on the next lines also
    // checks the signature and the validity period at `now`.
    EXPECT_EQ(X509_check_issued(authority, certificate), X509_V_OK);
    EXPECT_EQ(validity(certificate), std::chrono::days(SERVER_VALIDITY_DAYS));
    EXPECT_TRUE(verified(made.authority_pem, identity.certificate_chain_pem, now));
    EXPECT_EQ(identity.fingerprint, test::hex_sha256(test::der_of(certificate)));
    EXPECT_NE(identity.fingerprint, made.authority_fingerprint);
}

// The steps are cumulative: each one runs on the folder that the previous step left, so their
// order matters.
TEST(OwnCertificate, IsReusedWhileItNamesWhatItShouldAndMadeAnewUnderTheSameAuthorityOtherwise)
{
    TempDir dir;
    const auto now = std::chrono::system_clock::now();
    auto first = make_or_reuse_own_certificate(dir.path, NAMES, now);
    ASSERT_TRUE(first.result.identity) << first.result.error;
    // Kept so that every step can show the authority key was never rewritten.
    const std::string authority_key = dir.read("pelmora-ca.key");
    const CertificateNames grown =
        certificate_names({"mypc", "mypc.corp.example"}, {"VNC.Example.org.", "10.9.8.7", "vm.fritz.box"},
                          {"127.0.0.1", "192.168.1.20", "fe80::1"});
    const CertificateNames reordered =
        certificate_names({"mypc.corp.example", "mypc"}, {"10.9.8.7", "vnc.example.org"}, {"fe80::1", "192.168.1.20"});

    // Each step from what the one before left.
    struct {
        const char* name;
        CertificateNames names;
        std::chrono::system_clock::time_point at;
        OwnOutcome outcome;
        RemakeReason reason;
    } steps[] = {
        {"the same names", NAMES, now + DAY, OwnOutcome::reused, RemakeReason::none},
        {"the same names in another order", reordered, now + DAY, OwnOutcome::reused, RemakeReason::none},
        {"a name added to allowed_hosts", grown, now + DAY, OwnOutcome::remade, RemakeReason::names_differ},
        {"reused under the new names", grown, now + 2 * DAY, OwnOutcome::reused, RemakeReason::none},
        {"an address gone", NAMES, now + 2 * DAY, OwnOutcome::remade, RemakeReason::names_differ},
        {"31 days before its end", NAMES, now + 2 * DAY + (SERVER_VALIDITY_DAYS - 32) * DAY, OwnOutcome::reused,
         RemakeReason::none},
        {"29 days before its end", NAMES, now + 2 * DAY + (SERVER_VALIDITY_DAYS - 30) * DAY, OwnOutcome::remade,
         RemakeReason::expires_soon},
        {"long after its end", NAMES, now + 2000 * DAY, OwnOutcome::remade, RemakeReason::expires_soon},
    };
    std::string fingerprint = first.result.identity->fingerprint;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        auto result = make_or_reuse_own_certificate(dir.path, step.names, step.at);
        ASSERT_TRUE(result.result.identity) << result.result.error;
        EXPECT_EQ(result.outcome, step.outcome);
        EXPECT_EQ(result.reason, step.reason);
        // The fingerprint changes exactly on the steps that remake the certificate, and on no
        // other.
        EXPECT_EQ(result.result.identity->fingerprint != fingerprint, step.outcome == OwnOutcome::remade);
        EXPECT_EQ(result.result.identity->certificate_chain_pem, dir.read("pelmora-tls.crt"));
        // Devices trust the authority: it stays what it was.
        EXPECT_EQ(result.authority_fingerprint, first.authority_fingerprint);
        EXPECT_EQ(dir.read("pelmora-ca.key"), authority_key);
        EXPECT_TRUE(verified(result.authority_pem, result.result.identity->certificate_chain_pem, step.at));
        // Carried forward, so that the next step is compared with what this one left.
        fingerprint = result.result.identity->fingerprint;
    }
    // The last step remade the certificate for NAMES, so the file on disk still carries "mypc".
    EXPECT_TRUE(
        subject_alt_names(test::pem_certificates(dir.read("pelmora-tls.crt")).front().get()).dns.contains("mypc"));
}

// The folder holds only a server pair, a 2048-bit RSA self-signed one, with no authority files at
// all.
TEST(OwnCertificate, AFolderWithOnlyTheSelfSignedPairOfTheVersionBeforeGetsAnAuthority)
{
    TempDir dir;
    test::PemPair old = test::rsa_self_signed(2048);
    dir.write("pelmora-tls.crt", old.certificate);
    dir.write("pelmora-tls.key", old.key);
    // The key is given the owner-only mode, so that its mode plays no part in the outcome.
    fs::permissions(dir.path / "pelmora-tls.key", fs::perms(0600));
    // A file that has nothing to do with certificates, used to show that upgrading leaves it byte
    // for byte as it was.
    dir.write("config.toml", "https = true\n");
    const auto now = std::chrono::system_clock::now();

    auto upgraded = make_or_reuse_own_certificate(dir.path, NAMES, now);
    ASSERT_TRUE(upgraded.result.identity) << upgraded.result.error;
    EXPECT_EQ(upgraded.outcome, OwnOutcome::authority_added);
    // The old certificate is not signed by the new authority, so it is replaced rather than kept.
    EXPECT_NE(dir.read("pelmora-tls.crt"), old.certificate);
    EXPECT_TRUE(verified(dir.read("pelmora-ca.crt"), dir.read("pelmora-tls.crt"), now));
    EXPECT_EQ(dir.read("config.toml"), "https = true\n");
    // And from then on as any folder of this version.
    auto next = make_or_reuse_own_certificate(dir.path, NAMES, now + DAY);
    EXPECT_EQ(next.outcome, OwnOutcome::reused);
}

// Unlike a broken authority, a server pair that is damaged or foreign is made again under the
// folder's existing authority.
TEST(OwnCertificate, AServerPairThatDoesNotLoadOrIsNotTheAuthoritysIsMadeAnew)
{
    struct {
        const char* name;
        std::function<void(const TempDir&, const TempDir& other)> spoil;
    } cases[] = {
        {"key missing", [](const TempDir& d, const TempDir&) { fs::remove(d.path / "pelmora-tls.key"); }},
        {"certificate missing", [](const TempDir& d, const TempDir&) { fs::remove(d.path / "pelmora-tls.crt"); }},
        {"key not PEM", [](const TempDir& d, const TempDir&) { d.write("pelmora-tls.key", "not a key\n"); }},
        {"signed by another authority",
         [](const TempDir& d, const TempDir& other) {
             for (const char* file : {"pelmora-tls.crt", "pelmora-tls.key"}) {
                 fs::copy_file(other.path / file, d.path / file, fs::copy_options::overwrite_existing);
             }
         }},
    };
    const auto now = std::chrono::system_clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh folders for each case, so that the spoilt files of one case never carry into the
        // next.
        TempDir dir, other;
        ASSERT_TRUE(make_or_reuse_own_certificate(dir.path, NAMES, now).result.identity);
        ASSERT_TRUE(make_or_reuse_own_certificate(other.path, NAMES, now).result.identity);
        const std::string authority = dir.read("pelmora-ca.crt");
        c.spoil(dir, other);
        auto result = make_or_reuse_own_certificate(dir.path, NAMES, now);
        ASSERT_TRUE(result.result.identity) << result.result.error;
        EXPECT_EQ(result.outcome, OwnOutcome::remade);
        EXPECT_EQ(dir.read("pelmora-ca.crt"), authority);
        EXPECT_TRUE(verified(authority, dir.read("pelmora-tls.crt"), now));
        // No NoUmask scope here, so only the group and other bits are checked: the remade key must
        // not be readable by anyone but the owner, whatever the umask.
        EXPECT_EQ(file_mode(dir.path / "pelmora-tls.key") & 077u, 0u);
    }
}

// `reason` is a substring that the refusal message must contain.
struct BrokenPairCase {
    const char* name;
    std::function<void(const TempDir&, const TempDir& other)> spoil;
    const char* reason;
};

// Each case damages only the authority files of a folder whose pair is otherwise good, and every
// case must be refused.
const BrokenPairCase BROKEN_AUTHORITIES[] = {
    {"key_missing", [](const TempDir& d, const TempDir&) { fs::remove(d.path / "pelmora-ca.key"); },
     "pelmora-ca.key is missing beside"},
    {"certificate_missing", [](const TempDir& d, const TempDir&) { fs::remove(d.path / "pelmora-ca.crt"); },
     "pelmora-ca.crt is missing beside"},
    {"key_not_pem", [](const TempDir& d, const TempDir&) { d.write("pelmora-ca.key", "not a key\n"); },
     "holds no PEM private key"},
    {"certificate_not_pem", [](const TempDir& d, const TempDir&) { d.write("pelmora-ca.crt", "\x30\x82\x01\x00"); },
     "holds no PEM certificate"},
    {"key_of_another_authority",
     [](const TempDir& d, const TempDir& other) {
         fs::copy_file(other.path / "pelmora-ca.key", d.path / "pelmora-ca.key", fs::copy_options::overwrite_existing);
     },
     "is not the key of the certificate"},
    {"key_readable_by_others",
     [](const TempDir& d, const TempDir&) { fs::permissions(d.path / "pelmora-ca.key", fs::perms(0644)); },
     "can be read by other users (mode 0644)"},
    {"no_authority_at_all",
     [](const TempDir& d, const TempDir&) {
         d.write("pelmora-ca.crt", d.read("pelmora-tls.crt"));
         d.write("pelmora-ca.key", d.read("pelmora-tls.key"));
         fs::permissions(d.path / "pelmora-ca.key", fs::perms(0600));
     },
     "pelmora-ca.crt is no certificate authority"},
};

// Two folders, each with a pair of our own: one to spoil, one to take a
// wrong key or a second certificate from.
template <class Case>
class TwoMadePairs : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // Both folders are made at the same `now`. A failed ASSERT here ends SetUp, and the test
        // body is not run.
        for (const TempDir* d : {&dir, &other}) {
            auto made = make_or_reuse_own_certificate(d->path, NAMES, now);
            ASSERT_TRUE(made.result.identity) << made.result.error;
        }
    }

    TempDir dir;
    TempDir other;
    // Initialised when the fixture is constructed, so it is set before SetUp uses it.
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

class OwnAuthorityBroken : public TwoMadePairs<BrokenPairCase> {};

TEST_P(OwnAuthorityBroken, IsRefusedWithAReasonAndLeftAsItIs)
{
    // The snapshot is taken after the spoiling, so the test shows that refused calls change
    // nothing further. Files the spoil removed are simply not compared.
    GetParam().spoil(dir, other);
    std::map<std::string, std::string> before;
    for (const char* file : {"pelmora-ca.crt", "pelmora-ca.key", "pelmora-tls.crt", "pelmora-tls.key"}) {
        if (fs::exists(dir.path / file)) before[file] = dir.read(file);
    }

    // Devices trust it: never replaced behind their back, expired or not.
    for (auto at : {now, now + 900 * DAY}) {
        auto result = make_or_reuse_own_certificate(dir.path, NAMES, at);
        EXPECT_FALSE(result.result.identity);
        EXPECT_NE(result.result.error.find(GetParam().reason), std::string::npos) << result.result.error;
        // The message always names the way out. The next check keeps it to a single console line.
        EXPECT_NE(result.result.error.find("to start afresh, delete"), std::string::npos) << result.result.error;
        EXPECT_EQ(result.result.error.find('\n'), std::string::npos);
        for (const auto& [file, bytes] : before) EXPECT_EQ(dir.read(file), bytes) << file;
    }
}

// Each case's name becomes the test's name suffix, which is why the table names use underscores
// rather than spaces.
INSTANTIATE_TEST_SUITE_P(Table, OwnAuthorityBroken, testing::ValuesIn(BROKEN_AUTHORITIES),
                         [](const testing::TestParamInfo<BrokenPairCase>& info) {
                             return std::string(info.param.name);
                         });

// The user's own files: a made pair copied under names of the user's, then
// spoilt one way each.
struct OwnFilesCase {
    const char* name;
    std::function<void(const TempDir&, const TempDir& other)> prepare;
    const char* reason;  // nullptr: loads
};

// Re-encodes the key encrypted with AES-256-CBC. The passphrase length excludes the terminating
// NUL: sizeof gives 7, minus 1 is 6 bytes.
std::string encrypted_key(const std::string& pem)
{
    test::KeyPtr key = test::pem_key(pem);
    test::BioPtr out(BIO_new(BIO_s_mem()));
    static const char PASSPHRASE[] = "secret";
    PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(),
                             reinterpret_cast<const unsigned char*>(PASSPHRASE), sizeof PASSPHRASE - 1, nullptr,
                             nullptr);
    return test::bio_string(out.get());
}

// Setting the mode to 0600 after writing means a case's outcome turns on the key's content, not on
// the mode it was written with.
void write_key(const TempDir& d, std::string_view bytes)
{
    d.write("my.key", bytes);
    fs::permissions(d.path / "my.key", fs::perms(0600));
}

const OwnFilesCase OWN_FILES[] = {
    {"good", [](const TempDir&, const TempDir&) {}, nullptr},
    {"good_with_its_chain",
     [](const TempDir& d, const TempDir& other) {
         // Two certificates with a line of text between them that is no PEM. The load must skip
         // that line and keep both certificates, and the "good" branch below checks this.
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
         // The second certificate is cut in half. The reason expects "certificate 2", so
         // certificates are counted from 1.
         d.write("my.crt", d.read("my.crt") + second.substr(0, second.size() / 2));
     },
     "my.crt: certificate 2 is not valid PEM"},
    {"key_not_pem", [](const TempDir& d, const TempDir&) { write_key(d, d.read("my.crt")); },
     "my.key holds no PEM private key"},
    {"key_of_another_certificate",
     [](const TempDir& d, const TempDir& other) { write_key(d, other.read("pelmora-tls.key")); }, "the key in"},
    {"key_encrypted", [](const TempDir& d, const TempDir&) { write_key(d, encrypted_key(d.read("my.key"))); },
     "my.key is encrypted with a passphrase"},
    {"key_readable_by_the_group",
     [](const TempDir& d, const TempDir&) { fs::permissions(d.path / "my.key", fs::perms(0640)); },
     "my.key can be read by other users (mode 0640)"},
};

class OwnCertificateFiles : public TwoMadePairs<OwnFilesCase> {};

TEST_P(OwnCertificateFiles, LoadOrGiveTheReason)
{
    // Each case starts from a good copy of the made pair under the user's own file names;
    // `prepare` then changes it.
    dir.write("my.crt", dir.read("pelmora-tls.crt"));
    write_key(dir, dir.read("pelmora-tls.key"));
    GetParam().prepare(dir, other);

    TlsIdentityResult result = load_tls_identity(dir.path / "my.crt", dir.path / "my.key");
    if (GetParam().reason == nullptr) {
        ASSERT_TRUE(result.identity) << result.error;
        auto chain = test::pem_certificates(result.identity->certificate_chain_pem);
        ASSERT_FALSE(chain.empty());
        // Every certificate of the file is kept, in the same number.
        EXPECT_EQ(chain.size(), test::pem_certificates(dir.read("my.crt")).size());
        EXPECT_EQ(result.identity->certificate_chain_pem.find("Bag Attributes"), std::string::npos);
        // The server's own certificate, the first, is the one a browser shows.
        EXPECT_EQ(result.identity->fingerprint, test::hex_sha256(test::der_of(chain.front().get())));
        // my.crt starts as a copy of pelmora-tls.crt, and making with the same names reuses that
        // certificate, so both fingerprints are of the same certificate.
        EXPECT_EQ(result.identity->fingerprint,
                  make_or_reuse_own_certificate(dir.path, NAMES, now).result.identity->fingerprint);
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
    // Traced: "MyPC" and the allowed "mypc" give one "mypc"; the trailing dot goes from
    // "mypc.corp.example."; "[::1]" and "[fe80::1]" lose their brackets and become addresses. The
    // empty string, ".", "a b" and the name with a non-ASCII letter are dropped. "fe80::0001" and
    // "fe80::1" are one address, and "fe80::1%eth0" and "nonsense" add nothing. The vector order
    // is part of what is checked.
    CertificateNames names =
        certificate_names({"MyPC", "mypc.corp.example.", "localhost"},
                          {"[::1]", "mypc", "", ".", "caf\xC3\xA9.example", "a b", "10.0.0.1", "[fe80::1]"},
                          {"127.0.0.1", "fe80::0001", "fe80::1%eth0", "10.0.0.1", "nonsense"});
    EXPECT_EQ(names.dns_names, (std::vector<std::string>{"localhost", "mypc", "mypc.corp.example"}));
    EXPECT_EQ(names.ip_addresses, (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.1", "fe80::1"}));
}

TEST(RemakeReason, NamesComparedAsSetsThenTheEndThirtyDaysAhead)
{
    const auto now = std::chrono::system_clock::now();
    // The names a certificate already carries, as the first argument to remake_reason.
    const CertificateNames carried{{"localhost", "mypc"}, {"127.0.0.1", "::1", "192.168.1.20"}};
    struct {
        const char* name;
        CertificateNames wanted;
        std::chrono::system_clock::duration left;  // until the end
        RemakeReason expected;
    } cases[] = {
        {"the same, far from its end", carried, 300 * DAY, RemakeReason::none},
        {"the same in another order",
         {{"mypc", "localhost"}, {"192.168.1.20", "::1", "127.0.0.1"}},
         300 * DAY,
         RemakeReason::none},
        {"a host name added",
         {{"localhost", "mypc", "vm.fritz.box"}, carried.ip_addresses},
         300 * DAY,
         RemakeReason::names_differ},
        {"an address added",
         {carried.dns_names, {"127.0.0.1", "::1", "192.168.1.20", "10.0.0.5"}},
         300 * DAY,
         RemakeReason::names_differ},
        {"an address gone", {carried.dns_names, {"127.0.0.1", "::1"}}, 300 * DAY, RemakeReason::names_differ},
        {"a name moved from DNS to IP",
         {{"localhost"}, {"127.0.0.1", "::1", "192.168.1.20", "mypc"}},
         300 * DAY,
         RemakeReason::names_differ},
        {"31 days left", carried, 31 * DAY, RemakeReason::none},
        {"exactly 30 days left", carried, 30 * DAY, RemakeReason::expires_soon},
        {"expired", carried, -DAY, RemakeReason::expires_soon},
        {"names differ and near its end: the names are said",
         {{"localhost"}, carried.ip_addresses},
         DAY,
         RemakeReason::names_differ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The end passed in is `now + left`. Traced: 31 days left gives none, 30 days gives
        // expires_soon, so 30 days or fewer remakes.
        EXPECT_EQ(remake_reason(carried, c.wanted, now + c.left, now), c.expected);
    }
}

}  // namespace
}  // namespace pelmora
