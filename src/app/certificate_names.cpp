// The names of our own certificate and when to make it anew
// (certificate_names.hpp).
#include "app/certificate_names.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace pelmora {

namespace {

// Lower case, one trailing dot dropped; nullopt for what a DNS name in a
// certificate cannot hold.
std::optional<std::string> dns_name(std::string_view name)
{
    // Only one trailing dot is dropped, and "." alone becomes empty and is refused.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty()) return std::nullopt;
    std::string lower;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Any other byte, such as a blank or a non-ASCII byte, refuses the whole name; for example
        // "My-Host." becomes "my-host".
        bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!fits) return std::nullopt;
        lower.push_back(c);
    }
    return lower;
}

void add_once(std::vector<std::string>& list, std::string value)
{
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

std::vector<std::string> sorted(std::vector<std::string> list)
{
    std::sort(list.begin(), list.end());
    // After sorting, unique removes repeats, so the comparison is one of sets: {"b","a","a"}
    // equals {"a","b"}.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

}  // namespace

std::string address_text(const std::string& text)
{
    std::string_view inner = text;
    // Brackets are taken off only when both are present with something inside: "[::1]" becomes
    // "::1", while "[]" is left whole and fails to parse.
    if (inner.size() > 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(std::string(inner), error);
    if (error) return {};
    // Rebuilding the address from its bytes alone leaves out the scope id, so no zone is written.
    if (address.is_v6()) return boost::asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
    return address.to_string();
}

CertificateNames certificate_names(const std::vector<std::string>& host_names,
                                   const std::vector<std::string>& allowed_hosts,
                                   const std::vector<std::string>& interface_addresses)
{
    CertificateNames names;
    names.dns_names.push_back("localhost");
    names.ip_addresses.push_back("127.0.0.1");
    names.ip_addresses.push_back("::1");
    auto add = [&](const std::string& text) {
        // An address literal is tried first, so "[::1]" goes among the addresses and never among
        // the DNS names. Text that is neither an address nor a valid name is dropped without a
        // word.
        if (auto ip = address_text(text); !ip.empty()) {
            add_once(names.ip_addresses, std::move(ip));
        } else if (auto dns = dns_name(text)) {
            add_once(names.dns_names, std::move(*dns));
        }
    };
    for (const auto& name : host_names) add(name);
    for (const auto& name : allowed_hosts) add(name);
    // Interface entries are only ever addresses; one that does not parse is skipped and not tried
    // as a name.
    for (const auto& address : interface_addresses) {
        if (auto ip = address_text(address); !ip.empty()) add_once(names.ip_addresses, std::move(ip));
    }
    return names;
}

RemakeReason remake_reason(const CertificateNames& carried, const CertificateNames& wanted,
                           std::chrono::system_clock::time_point not_after, std::chrono::system_clock::time_point now)
{
    // Names are compared before expiry, so a certificate that both differs and expires soon
    // reports names_differ.
    if (sorted(carried.dns_names) != sorted(wanted.dns_names) ||
        sorted(carried.ip_addresses) != sorted(wanted.ip_addresses)) {
        return RemakeReason::names_differ;
    }
    // Expiring exactly 30 days from now already counts as soon, and so does an expiry that has
    // passed (a negative difference); 31 days from now gives none.
    if (not_after - now <= REMAKE_BEFORE_EXPIRY) return RemakeReason::expires_soon;
    return RemakeReason::none;
}

}  // namespace pelmora
