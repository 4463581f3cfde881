// The TLS certificate: loaded, made, reused (tls_certificate.hpp), with
// OpenSSL 3.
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
};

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
                error = shown(certificate_file) + ": certificate " + std::to_string(count + 1) +
                        " is not valid PEM (" + openssl_reason() + ")";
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
        error = passphrase_asked ? shown(key_file) + " is encrypted with a passphrase; pelmora needs the key without one"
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
    return pair;
}

// Lower case, one trailing dot dropped; nullopt for what a DNS name in a
// certificate cannot hold.
std::optional<std::string> dns_name(std::string_view name)
{
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty()) return std::nullopt;
    std::string lower;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!fits) return std::nullopt;
        lower.push_back(c);
    }
    return lower;
}

// The address in its usual text, without an IPv6 zone; nullopt when `text`
// is not an address.
std::optional<std::string> ip_address(std::string_view text)
{
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(std::string(text), error);
    if (error) return std::nullopt;
    if (address.is_v6()) return boost::asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
    return address.to_string();
}

void add_once(std::vector<std::string>& list, std::string value)
{
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

bool add_extension(X509* certificate, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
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

std::optional<TlsIdentity> make_self_signed(const CertificateNames& names, std::time_t now, std::string& error)
{
    ERR_clear_error();
    auto failed = [&](std::string_view step) {
        error = "cannot make a certificate (" + std::string(step) + "): " + openssl_reason();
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
    if (X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, -BACKDATE_SECONDS, &now) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(certificate.get()), SELF_SIGNED_VALIDITY_DAYS, -BACKDATE_SECONDS, &now) ==
            nullptr) {
        return failed("validity");
    }

    // The first name beyond localhost says which machine it belongs to.
    std::string common_name = names.dns_names.size() > 1 ? names.dns_names[1] : "localhost";
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    auto text = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.c_str()); };
    if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, text("pelmora"), -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, text(common_name), -1, -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), subject) != 1) {
        return failed("subject");
    }
    if (X509_set_pubkey(certificate.get(), key.get()) != 1) return failed("public key");
    if (!add_extension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !add_extension(certificate.get(), NID_key_usage, "critical,digitalSignature") ||
        !add_extension(certificate.get(), NID_ext_key_usage, "serverAuth") ||
        !add_extension(certificate.get(), NID_subject_key_identifier, "hash") ||
        !add_subject_alt_names(certificate.get(), names)) {
        return failed("extensions");
    }
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) return failed("signature");

    BioPtr certificate_out(BIO_new(BIO_s_mem()));
    BioPtr key_out(BIO_new(BIO_s_mem()));
    if (!certificate_out || !key_out || PEM_write_bio_X509(certificate_out.get(), certificate.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return failed("PEM");
    }
    return TlsIdentity{bio_text(certificate_out.get()), bio_text(key_out.get()), fingerprint_of(certificate.get())};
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
std::optional<std::string> store_pair(const std::filesystem::path& folder, const TlsIdentity& identity)
{
    struct Target {
        std::string_view name;
        const std::string& bytes;
        bool secret;
    };
    for (const Target& target : {Target{SELF_SIGNED_KEY_FILE, identity.private_key_pem, true},
                                 Target{SELF_SIGNED_CERTIFICATE_FILE, identity.certificate_chain_pem, false}}) {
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

CertificateNames certificate_names(const std::vector<std::string>& host_names,
                                   const std::vector<std::string>& allowed_hosts,
                                   const std::vector<std::string>& interface_addresses)
{
    CertificateNames names;
    names.dns_names.push_back("localhost");
    names.ip_addresses.push_back("127.0.0.1");
    names.ip_addresses.push_back("::1");
    auto add = [&](const std::string& text) {
        if (auto ip = ip_address(text)) {
            add_once(names.ip_addresses, std::move(*ip));
        } else if (auto dns = dns_name(text)) {
            add_once(names.dns_names, std::move(*dns));
        }
    };
    for (const auto& name : host_names) add(name);
    for (const auto& name : allowed_hosts) add(name);
    for (const auto& address : interface_addresses) {
        if (auto ip = ip_address(address)) add_once(names.ip_addresses, std::move(*ip));
    }
    return names;
}

TlsIdentityResult load_tls_identity(const std::filesystem::path& certificate_file,
                                    const std::filesystem::path& key_file)
{
    std::string error;
    auto pair = load_pair(certificate_file, key_file, error);
    if (!pair) return {std::nullopt, std::move(error)};
    return {std::move(pair->identity), {}};
}

SelfSignedResult make_or_reuse_self_signed(const std::filesystem::path& folder, const CertificateNames& names,
                                           std::chrono::system_clock::time_point now)
{
    const std::filesystem::path certificate_file = folder / SELF_SIGNED_CERTIFICATE_FILE;
    const std::filesystem::path key_file = folder / SELF_SIGNED_KEY_FILE;
    const std::time_t now_seconds = std::chrono::system_clock::to_time_t(now);
    const bool have_certificate = present(certificate_file);
    const bool have_key = present(key_file);

    SelfSignedOutcome outcome = SelfSignedOutcome::made;
    if (have_certificate || have_key) {
        if (have_certificate != have_key) {
            const auto& there = have_certificate ? certificate_file : key_file;
            const auto& missing = have_certificate ? key_file : certificate_file;
            return {{std::nullopt, shown(missing) + " is missing beside " + shown(there) + "; delete " +
                                       shown(there) + " to have a new pair made"},
                    SelfSignedOutcome::reused};
        }
        std::string error;
        auto pair = load_pair(certificate_file, key_file, error);
        if (!pair) {
            return {{std::nullopt, std::move(error) + "; delete " + shown(certificate_file) + " and " +
                                       shown(key_file) + " to have a new pair made"},
                    SelfSignedOutcome::reused};
        }
        std::time_t at = now_seconds;
        if (X509_cmp_time(X509_get0_notAfter(pair->leaf.get()), &at) > 0) {
            return {{std::move(pair->identity), {}}, SelfSignedOutcome::reused};
        }
        outcome = SelfSignedOutcome::remade_expired;
    }

    std::string error;
    auto made = make_self_signed(names, now_seconds, error);
    if (!made) return {{std::nullopt, std::move(error)}, outcome};
    if (auto failed = store_pair(folder, *made)) return {{std::nullopt, std::move(*failed)}, outcome};
    return {{std::move(*made), {}}, outcome};
}

ServerTlsIdentity obtain_server_tls_identity(const AppConfig& config)
{
    if (!config.tls_certificate.empty()) {
        return {load_tls_identity(config.tls_certificate, config.tls_private_key), SelfSignedOutcome::reused, false};
    }
    auto names = certificate_names(platform::own_host_names(), config.allowed_hosts, platform::interface_addresses());
    auto self_signed = make_or_reuse_self_signed({}, names, std::chrono::system_clock::now());
    return {std::move(self_signed.result), self_signed.outcome, true};
}

}  // namespace pelmora
