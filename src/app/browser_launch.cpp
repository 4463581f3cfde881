// The start address and the browser opened at it (browser_launch.hpp).
#include "app/browser_launch.hpp"

#include "platform/platform.hpp"
#include "text/percent_encoding.hpp"

namespace pelmora {

namespace {

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view text)
{
    return percent_encode_if(text, [](unsigned char byte) {
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        return !unreserved;
    });
}

}  // namespace

std::string web_service_address(std::uint16_t web_port)
{
    return "http://localhost:" + std::to_string(web_port);
}

std::string build_start_url(std::uint16_t web_port, std::string_view vnc_password)
{
    std::string url = web_service_address(web_port) + "/index.html?autoconnect=true";
    if (!vnc_password.empty()) {
        // The client decodes query values with decodeURIComponent: a raw "&"
        // or "#" would cut the password short and a raw "%" break the page.
        url += "&password=";
        url += percent_encode(vnc_password);
    }
    return url;
}

std::error_code open_in_default_browser(std::string_view url)
{
    return platform::open_url(url);
}

}  // namespace pelmora
