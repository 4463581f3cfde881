// The web service's address on this machine, and opening the web client
// there in the user's browser at start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace pelmora {

// http://localhost:PORT, as the banner shows it and the start address begins.
std::string web_service_address(std::uint16_t web_port);

// http://localhost:PORT/index.html?autoconnect=true[&password=...], the
// password percent-encoded so that the client reads it back whole.
std::string build_start_url(std::uint16_t web_port, std::string_view vnc_password);

// The start sequence's one step for the launch: asks the system to open `url`
// in the default browser, without waiting for it (platform::open_url).
std::error_code open_in_default_browser(std::string_view url);

}  // namespace pelmora
