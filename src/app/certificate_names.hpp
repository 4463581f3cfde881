// The names a certificate of our own must carry, and the decision to make a
// new one: at start and at each later look, what the certificate names and
// when it expires are held against what it should name now.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pelmora {

// The subject names of a certificate, each once, in lower case.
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

// An address in its usual text, without an IPv6 zone or brackets; empty when
// `text` is no address.
std::string address_text(const std::string& text);

// Made anew this long before it expires: a device whose clock is some days
// off, or a pelmora that was not running then, still meets a valid one.
inline constexpr std::chrono::days REMAKE_BEFORE_EXPIRY{30};

enum class RemakeReason { none, names_differ, expires_soon };

// Whether a certificate carrying `carried` and valid until `not_after` must
// be made anew at `now` to carry `wanted`: the names are compared as sets,
// in either order; a name gone counts as a difference as much as a name new.
RemakeReason remake_reason(const CertificateNames& carried, const CertificateNames& wanted,
                           std::chrono::system_clock::time_point not_after, std::chrono::system_clock::time_point now);

}  // namespace pelmora
