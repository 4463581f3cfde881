/*
 * Builds the local address that opens the web client and connects at once, then hands it to the
 * platform's opener. A password, when given, rides in the query after going through
 * percent_encode.
 */
#include "browser_launch.hpp"

#include "platform.hpp"

namespace pelmora {

std::string percent_encode(std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                          byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            // Upper nibble, then lower, in capital hex: a space (0x20) gives "%20", and a UTF-8
            // "é" (bytes C3 A9) gives "%C3%A9". Only the unreserved letters, digits and -._~ pass
            // through unchanged.
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0F]);
        }
    }
    return out;
}

std::string build_start_url(std::uint16_t web_port, std::string_view vnc_password)
{
    // The address is always plain http on localhost, whatever scheme other devices use.
    std::string url = "http://localhost:" + std::to_string(web_port) + "/index.html?autoconnect=true";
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
