// The console lines of TLS (tls_console_text.hpp).
#include "app/tls_console_text.hpp"

#include <boost/asio/ip/address.hpp>

#include "app/tls_certificate.hpp"

namespace pelmora {

std::string https_address(const std::vector<std::string>& host_names,
                          const std::vector<std::string>& interface_addresses, std::uint16_t web_port)
{
    std::string host = "localhost";
    if (!host_names.empty()) {
        host = host_names.front();
    } else {
        for (const auto& text : interface_addresses) {
            boost::system::error_code error;
            auto address = boost::asio::ip::make_address(text, error);
            if (error || address.is_loopback() || (address.is_v6() && address.to_v6().is_link_local())) continue;
            host = address.is_v6() ? std::string("[").append(text).append("]") : text;
            break;
        }
    }
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "x" + std::string.
    std::string url = "https://";
    url.append(host);
    if (web_port != 443) url.append(":").append(std::to_string(web_port));
    return url;
}

std::string https_console_line(ConsoleLanguage language, std::string_view address, std::string_view fingerprint)
{
    const bool chinese = language == ConsoleLanguage::chinese;
    std::string line = chinese ? "其他设备 HTTPS 访问: " : "HTTPS from other devices: ";
    line.append(address).append(chinese ? " (证书 SHA-256 " : " (certificate SHA-256 ");
    line.append(fingerprint).append(")");
    return line;
}

std::string certificate_remade_console_line(ConsoleLanguage language)
{
    std::string file(SELF_SIGNED_CERTIFICATE_FILE);
    return language == ConsoleLanguage::chinese ? "证书 " + file + " 已过期, 已生成新证书: 之前信任旧证书的设备需重新信任它"
                                : "Certificate " + file +
                                      " had expired, a new one was made: devices that trusted the old one must "
                                      "trust it anew";
}

}  // namespace pelmora
