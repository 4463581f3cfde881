// The config.toml written for tests and the bench (config_file.hpp).
#include "config_file.hpp"

namespace pelmora::test {

// Builds the TOML one key per line, each ending in a newline; the address and language go in
// double-quoted basic strings, while the password goes in a single-quoted literal string, so its
// backslashes reach pelmora as given.
std::string config_text(std::uint16_t web_port, std::string_view vnc_server_addr, bool auto_open_browser,
                        std::string_view vnc_password, std::string_view language)
{
    std::string text = "web_port = " + std::to_string(web_port) + "\n";
    text += "vnc_server_addr = \"" + std::string(vnc_server_addr) + "\"\n";
    text += std::string("auto_open_browser = ") + (auto_open_browser ? "true" : "false") + "\n";
    text += "vnc_password = '" + std::string(vnc_password) + "'\n";
    text += "language = \"" + std::string(language) + "\"\n";
    return text;
}

}  // namespace pelmora::test
