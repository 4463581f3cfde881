// The console lines of TLS, in the user's language: the banner's line that
// tells other devices where to go and what they trust, and the lines that
// say a certificate was made anew, read again, refused or is near its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/certificate_names.hpp"
#include "process/console_language.hpp"

namespace pelmora {

// https://NAME:PORT for other devices: NAME is the machine's host name (the
// first of `host_names`), else its first interface address that is not
// loopback, else localhost. Port 443 is left out, as browsers show it.
std::string https_address(const std::vector<std::string>& host_names,
                          const std::vector<std::string>& interface_addresses, std::uint16_t web_port);

// https://ADDRESS:PORT with the first interface address that is neither
// loopback nor link-local, for a device that cannot resolve the name; empty
// when there is none.
std::string https_numeric_address(const std::vector<std::string>& interface_addresses, std::uint16_t web_port);

// All lines in `language`, as the banner's other lines. `numeric` may be empty or the same as `address`: then it is
// left out. With `authority`, the fingerprint is our authority's, what a device trusts once; else the user's own
// certificate's.
std::string https_console_line(ConsoleLanguage language, std::string_view address, std::string_view numeric,
                               std::string_view fingerprint, bool authority);

// A folder of the version before got an authority: devices must trust it once.
std::string authority_added_console_line(ConsoleLanguage language);

// Our server certificate was made anew, at start or while running.
std::string certificate_remade_console_line(ConsoleLanguage language, RemakeReason reason);

// It should have been and could not: the one in service stays.
std::string certificate_not_remade_console_line(ConsoleLanguage language, std::string_view error);

// The user's own files changed and were read again, or could not be used.
std::string own_certificate_read_again_console_line(ConsoleLanguage language, std::string_view file);
std::string own_certificate_refused_console_line(ConsoleLanguage language, std::string_view error);

// How far the user's own certificate is from its end: a line once it has
// passed or is 14 days off or less, empty before.
inline constexpr std::chrono::days OWN_CERTIFICATE_WARNING{14};
std::string own_certificate_expiry_console_line(ConsoleLanguage language, std::string_view file,
                                                std::chrono::system_clock::time_point not_after,
                                                std::chrono::system_clock::time_point now);

}  // namespace pelmora
