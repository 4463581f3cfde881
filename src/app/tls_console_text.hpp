// The console lines of TLS, in the user's language: the banner's line that
// tells other devices where to go and which certificate they will meet, and
// the line that says our own certificate was made again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "process/console_language.hpp"

namespace pelmora {

// https://NAME:PORT for other devices: NAME is the machine's host name (the
// first of `host_names`), else its first interface address that is not
// loopback, else localhost. Port 443 is left out, as browsers show it.
std::string https_address(const std::vector<std::string>& host_names,
                          const std::vector<std::string>& interface_addresses, std::uint16_t web_port);

std::string https_console_line(ConsoleLanguage language, std::string_view address, std::string_view fingerprint);

std::string certificate_remade_console_line(ConsoleLanguage language);

}  // namespace pelmora
