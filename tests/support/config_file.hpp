// The config.toml that tests and the bench give pelmora: every required key
// written out, so that nothing depends on the defaults of a first start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmora::test {

// config.toml text with the given values (the browser launch off unless
// asked for). The password is a literal string: written as given, no escapes.
std::string config_text(std::uint16_t web_port, std::string_view vnc_server_addr, bool auto_open_browser = false,
                        std::string_view vnc_password = "", std::string_view language = "en");

}  // namespace pelmora::test
