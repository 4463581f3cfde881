// The certificate and key pelmora serves TLS with: the user's own, loaded
// from PEM files, or one of its own, self-signed, made in the folder at the
// first start and kept there. Every failure comes back as a one-line reason
// for the fatal start-up report.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

struct AppConfig;

inline constexpr std::string_view SELF_SIGNED_CERTIFICATE_FILE = "pelmora-tls.crt";
inline constexpr std::string_view SELF_SIGNED_KEY_FILE = "pelmora-tls.key";
// Apple's platforms refuse a server certificate valid for longer, even one
// the user trusts by hand.
inline constexpr int SELF_SIGNED_VALIDITY_DAYS = 825;
// The message of the fatal report when no usable certificate can be had.
inline constexpr std::string_view TLS_CERTIFICATE_FAILED = "TLS certificate unusable";

// What a TLS server needs, in memory: read once at start.
struct TlsIdentity {
    std::string certificate_chain_pem;  // the server's certificate first, then its chain
    std::string private_key_pem;
    std::string fingerprint;  // SHA-256 of the server's certificate, "AA:BB:..."
};

struct TlsIdentityResult {
    std::optional<TlsIdentity> identity;
    std::string error;  // when there is none: one line, naming the file and what to do
};

// The subject names of a self-signed certificate, each once, in lower case.
struct CertificateNames {
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;  // numeric text
};

// localhost, the machine's host names, `allowed_hosts` (an IP literal among
// them counts as an address), 127.0.0.1, ::1 and the interfaces' addresses.
// A trailing dot is dropped; a name a certificate cannot carry (empty, not
// ASCII, a blank in it) is left out.
CertificateNames certificate_names(const std::vector<std::string>& host_names,
                                   const std::vector<std::string>& allowed_hosts,
                                   const std::vector<std::string>& interface_addresses);

// The user's own certificate (PEM, the chain may follow) and its key (PEM,
// not encrypted), as the config names them. Refused: a file missing or
// unreadable, not PEM, a key that is not the certificate's, a key file that
// the group or others may read (POSIX).
TlsIdentityResult load_tls_identity(const std::filesystem::path& certificate_file,
                                    const std::filesystem::path& key_file);

enum class SelfSignedOutcome { made, reused, remade_expired };

struct SelfSignedResult {
    TlsIdentityResult result;
    SelfSignedOutcome outcome = SelfSignedOutcome::reused;
};

// pelmora-tls.crt and pelmora-tls.key in `folder`: reused while valid at
// `now`, made when neither is there, made again once expired. Anything else
// (one file without the other, a file that does not load) is refused, never
// replaced. The key file is created readable by its owner only (mode 0600
// on POSIX, an access list of its own on Windows).
SelfSignedResult make_or_reuse_self_signed(const std::filesystem::path& folder, const CertificateNames& names,
                                           std::chrono::system_clock::time_point now);

struct ServerTlsIdentity {
    TlsIdentityResult result;
    SelfSignedOutcome outcome = SelfSignedOutcome::reused;
    bool self_signed = false;
};

// What config.toml asks for, the folder being the current directory: the
// user's own files when it names them, else our own, made or reused with
// this machine's names and `allowed_hosts`.
ServerTlsIdentity obtain_server_tls_identity(const AppConfig& config);

}  // namespace pelmora
