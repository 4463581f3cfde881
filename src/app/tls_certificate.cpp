// The TLS certificates: the user's loaded, our authority and server
// certificate made, reused and made anew (tls_certificate.hpp), with OpenSSL 3.
#include "app/tls_certificate.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>

#include <boost/asio/ip/address.hpp>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "app/app_config.hpp"
#include "app/bounded_file.hpp"
#include "app/certificate_names.hpp"
#include "net/openssl_objects.hpp"
#include "platform/platform.hpp"

namespace pelmora {

namespace {

using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslFree<GENERAL_NAMES_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION_free>>;

// A certificate file holds a few kilobytes; a file far larger is not one.
constexpr std::size_t MAX_PEM_FILE_BYTES = 1024 * 1024;

// OpenSSL's own word for the last thing that failed, on one line.
std::string openssl_reason()
{
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "OpenSSL error " + std::to_string(code);
}

std::string shown(const std::filesystem::path& file)
{
    return file.generic_string();
}

std::optional<std::string> read_small_file(const std::filesystem::path& file, std::string& error)
{
    BoundedRead read = read_bounded_file(file, MAX_PEM_FILE_BYTES);
    if (read.too_large) error = shown(file) + " is larger than 1 MiB: not a PEM certificate or key";
    if (read.error) error = shown(file) + " cannot be read: " + platform::describe_os_error(read.error);
    return std::move(read.bytes);
}

BioPtr memory_bio(std::string_view bytes)
{
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string fingerprint_of(X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) return {};
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        if (i > 0) text.push_back(':');
        text.push_back(HEX[digest[i] >> 4]);
        text.push_back(HEX[digest[i] & 0xF]);
    }
    return text;
}

struct LoadedPair {
    TlsIdentity identity;
    X509Ptr leaf;
    KeyPtr key;
};

std::chrono::system_clock::time_point time_of(const ASN1_TIME* time)
{
    using namespace std::chrono;
    std::tm parts{};
    if (ASN1_TIME_to_tm(time, &parts) != 1) return {};
    sys_days day = year{parts.tm_year + 1900} / month(static_cast<unsigned>(parts.tm_mon + 1)) /
                   static_cast<unsigned>(parts.tm_mday);
    return day + hours(parts.tm_hour) + minutes(parts.tm_min) + seconds(parts.tm_sec);
}

// A passphrase would have to be typed at every start, and pelmora reads no
// input: an encrypted key is refused with that said.
int no_passphrase(char*, int, int, void* asked)
{
    *static_cast<bool*>(asked) = true;
    return -1;
}

std::optional<LoadedPair> load_pair(const std::filesystem::path& certificate_file,
                                    const std::filesystem::path& key_file, std::string& error)
{
    ERR_clear_error();
    auto certificate_bytes = read_small_file(certificate_file, error);
    if (!certificate_bytes) return std::nullopt;

    // Re-encoded rather than passed on, so that text around the blocks (a
    // tool's "Bag Attributes") does not reach the TLS library.
    LoadedPair pair;
    BioPtr in = memory_bio(*certificate_bytes);
    BioPtr chain_out(BIO_new(BIO_s_mem()));
    if (!in || !chain_out) {
        error = "out of memory reading " + shown(certificate_file);
        return std::nullopt;
    }
    for (int count = 0;; ++count) {
        X509Ptr certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        if (!certificate) {
            unsigned long code = ERR_peek_last_error();
            bool ended = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
            if (count == 0) {
                ERR_clear_error();
                error = shown(certificate_file) + " holds no PEM certificate (-----BEGIN CERTIFICATE-----)";
                return std::nullopt;
            }
            if (!ended) {
                error = shown(certificate_file) + ": certificate " + std::to_string(count + 1) + " is not valid PEM (" +
                        openssl_reason() + ")";
                return std::nullopt;
            }
            ERR_clear_error();
            break;
        }
        PEM_write_bio_X509(chain_out.get(), certificate.get());
        if (count == 0) pair.leaf = std::move(certificate);
    }
    pair.identity.certificate_chain_pem = bio_text(chain_out.get());
    pair.identity.fingerprint = fingerprint_of(pair.leaf.get());

    auto key_bytes = read_small_file(key_file, error);
    if (!key_bytes) return std::nullopt;
    if (auto others = platform::other_readers(key_file, shown(key_file))) {
        error = shown(key_file) + " can be read by other users (" + others->who + "); let only its owner read it (" +
                others->remedy + ")";
        return std::nullopt;
    }
    BioPtr key_in = memory_bio(*key_bytes);
    bool passphrase_asked = false;
    KeyPtr key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, no_passphrase, &passphrase_asked));
    if (!key) {
        ERR_clear_error();
        error = passphrase_asked
                    ? shown(key_file) + " is encrypted with a passphrase; pelmora needs the key without one"
                    : shown(key_file) + " holds no PEM private key (-----BEGIN PRIVATE KEY-----)";
        return std::nullopt;
    }
    if (X509_check_private_key(pair.leaf.get(), key.get()) != 1) {
        ERR_clear_error();
        error = "the key in " + shown(key_file) + " is not the key of the certificate in " + shown(certificate_file);
        return std::nullopt;
    }
    BioPtr key_out(BIO_new(BIO_s_mem()));
    if (!key_out || PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        error = "cannot encode the key in " + shown(key_file) + ": " + openssl_reason();
        return std::nullopt;
    }
    pair.identity.private_key_pem = bio_text(key_out.get());
    pair.identity.not_after = time_of(X509_get0_notAfter(pair.leaf.get()));
    pair.key = std::move(key);
    return pair;
}

bool add_extension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool add_subject_alt_names(X509* certificate, const CertificateNames& names)
{
    NamesPtr list(sk_GENERAL_NAME_new_null());
    if (!list) return false;
    auto push = [&](int type, ASN1_STRING* value) {
        if (value == nullptr) return false;
        GENERAL_NAME* name = GENERAL_NAME_new();
        if (name == nullptr) {
            ASN1_STRING_free(value);
            return false;
        }
        GENERAL_NAME_set0_value(name, type, value);
        if (sk_GENERAL_NAME_push(list.get(), name) <= 0) {
            GENERAL_NAME_free(name);
            return false;
        }
        return true;
    };
    for (const auto& dns : names.dns_names) {
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        if (text != nullptr && ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
            ASN1_IA5STRING_free(text);
            text = nullptr;
        }
        if (!push(GEN_DNS, text)) return false;
    }
    for (const auto& ip : names.ip_addresses) {
        if (!push(GEN_IPADD, a2i_IPADDRESS(ip.c_str()))) return false;
    }
    return X509_add1_ext_i2d(certificate, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

struct MadePair {
    TlsIdentity identity;
    X509Ptr certificate;
    KeyPtr key;
};

struct Issuer {
    X509* certificate = nullptr;  // none: the authority itself, self-signed
    EVP_PKEY* key = nullptr;
};

// An authority (no issuer) or a server certificate for `names` signed by
// `issuer`; each with a P-256 key of its own.
std::optional<MadePair> make_certificate(const CertificateNames& names, Issuer issuer, std::time_t now,
                                         std::string& error)
{
    ERR_clear_error();
    const bool authority = issuer.certificate == nullptr;
    auto failed = [&](std::string_view step) {
        error = std::string("cannot make ") + (authority ? "an authority" : "a certificate") + " (" +
                std::string(step) + "): " + openssl_reason();
        return std::nullopt;
    };
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return failed("P-256 key");
    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) return failed("X.509 v3");

    // 128 random bits, positive, with the top bit of the first byte set
    // apart from the sign so that the number keeps its 16 bytes.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return failed("serial number");
    serial[0] = static_cast<unsigned char>((serial[0] & 0x7F) | 0x40);
    BignumPtr number(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) == nullptr) {
        return failed("serial number");
    }

    // An hour back, for the clocks of the devices that will look at it.
    constexpr long BACKDATE_SECONDS = 3600;
    const int days = authority ? AUTHORITY_VALIDITY_DAYS : SERVER_VALIDITY_DAYS;
    if (X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, -BACKDATE_SECONDS, &now) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(certificate.get()), days, -BACKDATE_SECONDS, &now) == nullptr) {
        return failed("validity");
    }

    // The first name beyond localhost says which machine it belongs to; the
    // authority's says so too, as a device lists it among its authorities.
    std::string machine = names.dns_names.size() > 1 ? names.dns_names[1] : "localhost";
    std::string common_name = authority ? "pelmora authority on " + machine : machine;
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    auto text = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.c_str()); };
    // Each authority's name is its own: a device finds the issuer of a
    // certificate by name, and with two pelmora authorities of one name
    // trusted (two machines called alike, or a folder started afresh),
    // Firefox checks against the wrong one and refuses with a bad signature.
    std::string unit;
    if (authority) {
        static constexpr char HEX[] = "0123456789abcdef";
        for (int i = 0; i < 8; ++i) {
            unit.push_back(HEX[serial[i] >> 4]);
            unit.push_back(HEX[serial[i] & 0xF]);
        }
    }
    if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, text("pelmora"), -1, -1, 0) != 1 ||
        (authority && X509_NAME_add_entry_by_txt(subject, "OU", MBSTRING_ASC, text(unit), -1, -1, 0) != 1) ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, text(common_name), -1, -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), authority ? subject : X509_get_subject_name(issuer.certificate)) != 1) {
        return failed("subject");
    }
    if (X509_set_pubkey(certificate.get(), key.get()) != 1) return failed("public key");
    X509* signer = authority ? certificate.get() : issuer.certificate;
    bool extended =
        authority ? add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
                        add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                        add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash")
                  : add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                        add_extension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature") &&
                        add_extension(certificate.get(), signer, NID_ext_key_usage, "serverAuth") &&
                        add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash") &&
                        add_extension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always") &&
                        add_subject_alt_names(certificate.get(), names);
    if (!extended) return failed("extensions");
    if (X509_sign(certificate.get(), authority ? key.get() : issuer.key, EVP_sha256()) <= 0) return failed("signature");

    BioPtr certificate_out(BIO_new(BIO_s_mem()));
    BioPtr key_out(BIO_new(BIO_s_mem()));
    if (!certificate_out || !key_out || PEM_write_bio_X509(certificate_out.get(), certificate.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return failed("PEM");
    }
    TlsIdentity identity{bio_text(certificate_out.get()), bio_text(key_out.get()), fingerprint_of(certificate.get()),
                         time_of(X509_get0_notAfter(certificate.get()))};
    return MadePair{std::move(identity), std::move(certificate), std::move(key)};
}

// The names `certificate` carries, in the form certificate_names gives them.
CertificateNames names_in(X509* certificate)
{
    CertificateNames found;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        const unsigned char* data = ASN1_STRING_get0_data(name->d.ia5);
        auto size = static_cast<std::size_t>(ASN1_STRING_length(name->d.ia5));
        if (name->type == GEN_DNS) found.dns_names.emplace_back(reinterpret_cast<const char*>(data), size);
        if (name->type == GEN_IPADD && size == 4) {
            boost::asio::ip::address_v4::bytes_type bytes;
            std::copy(data, data + 4, bytes.begin());
            found.ip_addresses.push_back(boost::asio::ip::address_v4(bytes).to_string());
        }
        if (name->type == GEN_IPADD && size == 16) {
            boost::asio::ip::address_v6::bytes_type bytes;
            std::copy(data, data + 16, bytes.begin());
            found.ip_addresses.push_back(boost::asio::ip::address_v6(bytes).to_string());
        }
    }
    GENERAL_NAMES_free(names);
    return found;
}

// Whether `authority` signed `certificate`.
bool issued_by(X509* certificate, X509* authority)
{
    bool issued = X509_check_issued(authority, certificate) == X509_V_OK;
    KeyPtr authority_key(X509_get_pubkey(authority));
    issued = issued && authority_key && X509_verify(certificate, authority_key.get()) == 1;
    ERR_clear_error();
    return issued;
}

std::error_code write_new_public_file(const std::filesystem::path& file, std::string_view bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (out) out.close();
    return out ? std::error_code() : std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

// Each file is written beside its final name and renamed over it, the key
// first: a start cut short leaves the old pair or a key without its
// certificate (refused with a reason), never a file half written. The
// certificate is no secret: it goes to the other devices that are to trust it.
std::optional<std::string> store_pair(const std::filesystem::path& folder, const TlsIdentity& identity,
                                      std::string_view certificate_name, std::string_view key_name)
{
    struct Target {
        std::string_view name;
        const std::string& bytes;
        bool secret;
    };
    for (const Target& target : {Target{key_name, identity.private_key_pem, true},
                                 Target{certificate_name, identity.certificate_chain_pem, false}}) {
        std::filesystem::path final_path = folder / target.name;
        std::filesystem::path partial = folder / (std::string(target.name) + ".new");
        std::error_code error;
        std::filesystem::remove(partial, error);
        error = target.secret ? platform::write_new_private_file(partial, target.bytes)
                              : write_new_public_file(partial, target.bytes);
        if (!error) std::filesystem::rename(partial, final_path, error);
        if (error) {
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
            return "cannot write " + shown(final_path) + ": " + platform::describe_os_error(error);
        }
    }
    return std::nullopt;
}

bool present(const std::filesystem::path& file)
{
    // Anything there but a missing entry counts; loading it tells the rest.
    std::error_code error;
    auto status = std::filesystem::symlink_status(file, error);
    return status.type() != std::filesystem::file_type::not_found && status.type() != std::filesystem::file_type::none;
}

}  // namespace

TlsIdentityResult load_tls_identity(const std::filesystem::path& certificate_file,
                                    const std::filesystem::path& key_file)
{
    std::string error;
    auto pair = load_pair(certificate_file, key_file, error);
    if (!pair) return {std::nullopt, std::move(error)};
    return {std::move(pair->identity), {}};
}

OwnCertificateResult make_or_reuse_own_certificate(const std::filesystem::path& folder, const CertificateNames& names,
                                                   std::chrono::system_clock::time_point now)
{
    const std::time_t now_seconds = std::chrono::system_clock::to_time_t(now);
    auto refused = [](std::string error) {
        return OwnCertificateResult{{std::nullopt, std::move(error)}, OwnOutcome::reused, RemakeReason::none, {}, {}};
    };

    // The authority: what devices trust, so never replaced behind their back.
    const std::filesystem::path authority_file = folder / AUTHORITY_CERTIFICATE_FILE;
    const std::filesystem::path authority_key_file = folder / AUTHORITY_KEY_FILE;
    const std::string start_afresh = "; to start afresh, delete " + shown(authority_file) + " and " +
                                     shown(authority_key_file) + " and have each device trust the new one";
    const bool have_authority = present(authority_file);
    const bool have_authority_key = present(authority_key_file);
    X509Ptr authority;
    KeyPtr authority_key;
    std::string authority_pem;
    bool authority_made = false;
    if (have_authority != have_authority_key) {
        const auto& there = have_authority ? authority_file : authority_key_file;
        const auto& missing = have_authority ? authority_key_file : authority_file;
        return refused(shown(missing) + " is missing beside " + shown(there) + start_afresh);
    }
    if (have_authority) {
        std::string error;
        auto pair = load_pair(authority_file, authority_key_file, error);
        if (!pair) return refused(std::move(error) + start_afresh);
        if (X509_check_ca(pair->leaf.get()) == 0) {
            return refused(shown(authority_file) + " is no certificate authority" + start_afresh);
        }
        std::time_t at = now_seconds;
        if (X509_cmp_time(X509_get0_notAfter(pair->leaf.get()), &at) <= 0) {
            return refused(shown(authority_file) + " has expired" + start_afresh);
        }
        authority = std::move(pair->leaf);
        authority_key = std::move(pair->key);
        authority_pem = std::move(pair->identity.certificate_chain_pem);
    } else {
        std::string error;
        auto made = make_certificate(names, Issuer{}, now_seconds, error);
        if (!made) return refused(std::move(error));
        if (auto failed = store_pair(folder, made->identity, AUTHORITY_CERTIFICATE_FILE, AUTHORITY_KEY_FILE)) {
            return refused(std::move(*failed));
        }
        authority = std::move(made->certificate);
        authority_key = std::move(made->key);
        authority_pem = std::move(made->identity.certificate_chain_pem);
        authority_made = true;
    }

    // The server's: ours alone, made anew whenever it is not what it should
    // be; devices that trust the authority need do nothing.
    const std::filesystem::path certificate_file = folder / SERVER_CERTIFICATE_FILE;
    const std::filesystem::path key_file = folder / SERVER_KEY_FILE;
    const bool had_server_pair = present(certificate_file) || present(key_file);
    RemakeReason reason = RemakeReason::names_differ;
    if (had_server_pair) {
        std::string ignored;
        auto pair = load_pair(certificate_file, key_file, ignored);
        if (pair && issued_by(pair->leaf.get(), authority.get())) {
            reason = remake_reason(names_in(pair->leaf.get()), names, pair->identity.not_after, now);
            if (reason == RemakeReason::none) {
                return {{std::move(pair->identity), {}},
                        OwnOutcome::reused,
                        reason,
                        std::move(authority_pem),
                        fingerprint_of(authority.get())};
            }
        }
    }
    std::string error;
    auto made = make_certificate(names, Issuer{authority.get(), authority_key.get()}, now_seconds, error);
    if (!made) return refused(std::move(error));
    if (auto failed = store_pair(folder, made->identity, SERVER_CERTIFICATE_FILE, SERVER_KEY_FILE)) {
        return refused(std::move(*failed));
    }
    OwnOutcome outcome = !authority_made   ? OwnOutcome::remade
                         : had_server_pair ? OwnOutcome::authority_added
                                           : OwnOutcome::made;
    return {
        {std::move(made->identity), {}}, outcome, reason, std::move(authority_pem), fingerprint_of(authority.get())};
}

CertificateNames this_machine_names(const AppConfig& config)
{
    return certificate_names(platform::own_host_names(), config.allowed_hosts, platform::interface_addresses());
}

ServerTlsIdentity obtain_server_tls_identity(const AppConfig& config, std::chrono::system_clock::time_point now)
{
    if (!config.tls_certificate.empty()) {
        return {load_tls_identity(config.tls_certificate, config.tls_private_key),
                OwnOutcome::reused,
                RemakeReason::none,
                false,
                {},
                {}};
    }
    auto own = make_or_reuse_own_certificate({}, this_machine_names(config), now);
    return {std::move(own.result),
            own.outcome,
            own.reason,
            true,
            std::move(own.authority_pem),
            std::move(own.authority_fingerprint)};
}

}  // namespace pelmora
