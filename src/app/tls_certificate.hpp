// The certificate and key pelmora serves TLS with: the user's own, loaded
// from PEM files, or its own server certificate, signed by an authority of
// its own that a device trusts once. Both of ours are made in the folder and
// kept there; the server certificate is made anew whenever the names it
// should carry change or its end comes near. Every failure comes back as a
// one-line reason.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/certificate_names.hpp"

namespace pelmora {

struct AppConfig;

inline constexpr std::string_view AUTHORITY_CERTIFICATE_FILE = "pelmora-ca.crt";
inline constexpr std::string_view AUTHORITY_KEY_FILE = "pelmora-ca.key";
inline constexpr std::string_view SERVER_CERTIFICATE_FILE = "pelmora-tls.crt";
inline constexpr std::string_view SERVER_KEY_FILE = "pelmora-tls.key";
// What a device trusts once: ten years, about the life of a machine.
inline constexpr int AUTHORITY_VALIDITY_DAYS = 3652;
// Short, since pelmora makes it anew by itself, and well inside the 825
// days Apple's platforms allow a server certificate from a root the user
// added.
inline constexpr int SERVER_VALIDITY_DAYS = 397;
// The message of the fatal report when no usable certificate can be had.
inline constexpr std::string_view TLS_CERTIFICATE_FAILED = "TLS certificate unusable";

// What a TLS server needs, in memory.
struct TlsIdentity {
    std::string certificate_chain_pem;  // the server's certificate first, then its chain
    std::string private_key_pem;
    std::string fingerprint;                          // SHA-256 of the server's certificate, "AA:BB:..."
    std::chrono::system_clock::time_point not_after;  // of the server's certificate
};

struct TlsIdentityResult {
    std::optional<TlsIdentity> identity;
    std::string error;  // when there is none: one line, naming the file and what to do
};

// The user's own certificate (PEM, the chain may follow) and its key (PEM,
// not encrypted), as the config names them. Refused: a file missing or
// unreadable, not PEM, a key that is not the certificate's, a key file that
// the group or others may read (POSIX).
TlsIdentityResult load_tls_identity(const std::filesystem::path& certificate_file,
                                    const std::filesystem::path& key_file);

enum class OwnOutcome {
    reused,           // all four files were there and the certificate still names what it should
    made,             // a folder without any of them: the authority and the certificate made
    authority_added,  // a folder of the version before, with only a self-signed pair: both made
    remade,           // the certificate made anew under the same authority (`reason` says why)
};

struct OwnCertificateResult {
    TlsIdentityResult result;
    OwnOutcome outcome = OwnOutcome::reused;
    RemakeReason reason = RemakeReason::none;  // with `remade`; names_differ also for a pair that did not load
    std::string authority_pem;                 // pelmora-ca.crt, as served to a device that fetches it
    std::string authority_fingerprint;         // SHA-256, "AA:BB:..."
};

// In `folder`: pelmora-ca.crt and pelmora-ca.key, the authority, made when
// neither is there, reused else; anything else of them (one without the
// other, a file that does not load, a certificate that is no authority, one
// expired) is refused with what to do, never replaced: devices trust it.
// pelmora-tls.crt and pelmora-tls.key, the server's, signed by it: reused
// while they load, are the authority's and name `names` until 30 days
// before their end; made anew otherwise. Both keys are created readable by
// their owner only (mode 0600 on POSIX, an access list of its own on
// Windows).
OwnCertificateResult make_or_reuse_own_certificate(const std::filesystem::path& folder, const CertificateNames& names,
                                                   std::chrono::system_clock::time_point now);

struct ServerTlsIdentity {
    TlsIdentityResult result;
    OwnOutcome outcome = OwnOutcome::reused;
    RemakeReason reason = RemakeReason::none;
    bool own = false;  // ours, not the user's
    std::string authority_pem;
    std::string authority_fingerprint;
};

// This machine's names as a certificate of ours carries them.
CertificateNames this_machine_names(const AppConfig& config);

// What config.toml asks for, the folder being the current directory: the
// user's own files when it names them, else our own, made or reused with
// this machine's names and `allowed_hosts`.
ServerTlsIdentity obtain_server_tls_identity(const AppConfig& config, std::chrono::system_clock::time_point now);

}  // namespace pelmora
