// The console lines of TLS (tls_console_text.hpp).
#include "app/tls_console_text.hpp"

#include <cstdio>

#include <boost/asio/ip/address.hpp>

#include "app/tls_certificate.hpp"

namespace pelmora {

namespace {

std::string with_port(std::string url, std::uint16_t web_port)
{
    if (web_port != 443) url.append(":").append(std::to_string(web_port));
    return url;
}

// Formats the calendar day of `at` as YYYY-MM-DD. The 16-byte buffer holds those ten characters
// and the terminating NUL.
std::string day_of(std::chrono::system_clock::time_point at)
{
    using namespace std::chrono;
    // floor<days> on system_clock counts whole days from the Unix epoch, so the day is the UTC
    // one, not the local one.
    year_month_day day{floor<days>(at)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()));
    return text;
}

}  // namespace

std::string https_numeric_address(const std::vector<std::string>& interface_addresses, std::uint16_t web_port)
{
    for (const auto& text : interface_addresses) {
        boost::system::error_code error;
        auto address = boost::asio::ip::make_address(text, error);
        // Text that does not parse as an address is passed over rather than failing the whole
        // call.
        if (error || address.is_loopback() || (address.is_v6() && address.to_v6().is_link_local())) continue;
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "x" + std::string.
        std::string url = "https://";
        if (address.is_v6()) {
            url.append("[").append(text).append("]");
        } else {
            // The text is used as it was given, not the parsed address's normalised form.
            url.append(text);
        }
        return with_port(std::move(url), web_port);
    }
    return {};
}

std::string https_address(const std::vector<std::string>& host_names,
                          const std::vector<std::string>& interface_addresses, std::uint16_t web_port)
{
    if (host_names.empty()) {
        std::string numeric = https_numeric_address(interface_addresses, web_port);
        if (!numeric.empty()) return numeric;
    }
    std::string url = "https://";
    // Only the first host name is used; any others never appear in the URL.
    url.append(host_names.empty() ? std::string("localhost") : host_names.front());
    return with_port(std::move(url), web_port);
}

std::string https_console_line(ConsoleLanguage language, std::string_view address, std::string_view numeric,
                               std::string_view fingerprint, bool authority)
{
    const bool zh = language == ConsoleLanguage::chinese;
    std::string line = zh ? "其他设备 HTTPS 访问: " : "HTTPS from other devices: ";
    line.append(address);
    // The comparison is on exact text. When https_address fell back to the same numeric URL, both
    // strings match and the parenthesis is left out.
    if (!numeric.empty() && numeric != address) {
        line.append(zh ? " (名称无法解析时: " : " (where the name does not resolve: ").append(numeric).append(")");
    }
    // With an authority, the line names its file and says each device trusts it once. Otherwise
    // the fingerprint shown is the served certificate's own.
    if (authority) {
        line.append(zh ? "; 每台设备信任一次 " : "; each device trusts ")
            .append(AUTHORITY_CERTIFICATE_FILE)
            .append(zh ? " (证书颁发机构 SHA-256 " : " once (authority SHA-256 ");
    } else {
        line.append(zh ? " (证书 SHA-256 " : " (certificate SHA-256 ");
    }
    line.append(fingerprint).append(")");
    return line;
}

std::string authority_added_console_line(ConsoleLanguage language)
{
    std::string authority(AUTHORITY_CERTIFICATE_FILE);
    std::string server(SERVER_CERTIFICATE_FILE);
    return language == ConsoleLanguage::chinese
               ? server + " 现由本机 pelmora 自己的证书颁发机构 " + authority + " 签发: 每台设备需信任 " + authority +
                     " 一次 (见 README 的 \"From another machine\")"
               : server + " is now signed by " + authority + ", an authority of this pelmora's own: each device " +
                     "must trust " + authority + " once (README, \"From another machine\")";
}

std::string certificate_remade_console_line(ConsoleLanguage language, RemakeReason reason)
{
    std::string server(SERVER_CERTIFICATE_FILE);
    std::string authority(AUTHORITY_CERTIFICATE_FILE);
    const bool zh = language == ConsoleLanguage::chinese;
    // Any reason other than expires_soon is reported as changed names or addresses.
    std::string why = reason == RemakeReason::expires_soon ? (zh ? "即将过期" : "it was near its end")
                                                           : (zh ? "名称或地址已变" : "the names or addresses changed");
    return zh ? "证书 " + server + " 已重新生成 (" + why + "), 新连接即用新证书; 信任 " + authority + " 的设备无需操作"
              : "Certificate " + server + " made anew (" + why + "), new connections get it; devices that trust " +
                    authority + " need do nothing";
}

std::string certificate_not_remade_console_line(ConsoleLanguage language, std::string_view error)
{
    std::string server(SERVER_CERTIFICATE_FILE);
    return language == ConsoleLanguage::chinese
               ? "证书 " + server + " 无法重新生成, 继续使用当前证书: " + std::string(error)
               : "Certificate " + server + " could not be made anew, the current one stays: " + std::string(error);
}

std::string own_certificate_read_again_console_line(ConsoleLanguage language, std::string_view file)
{
    return language == ConsoleLanguage::chinese ? "证书 " + std::string(file) + " 已更改并重新读取, 新连接即用新证书"
                                                : "Certificate " + std::string(file) +
                                                      " changed and was read again, new connections "
                                                      "get it";
}

std::string own_certificate_refused_console_line(ConsoleLanguage language, std::string_view error)
{
    return language == ConsoleLanguage::chinese
               ? "更改后的证书无法使用, 继续使用之前的证书: " + std::string(error)
               : "The changed certificate cannot be used, the previous one stays: " + std::string(error);
}

// Returns an empty string while more than OWN_CERTIFICATE_WARNING is left. Exactly 14 days left
// already gives a line, for example "expires on" with not_after three days ahead.
std::string own_certificate_expiry_console_line(ConsoleLanguage language, std::string_view file,
                                                std::chrono::system_clock::time_point not_after,
                                                std::chrono::system_clock::time_point now)
{
    if (not_after - now > OWN_CERTIFICATE_WARNING) return {};
    const bool zh = language == ConsoleLanguage::chinese;
    const std::string day = day_of(not_after);
    // A not_after equal to now already counts as expired.
    if (not_after <= now) {
        return zh ? "证书 " + std::string(file) + " 已于 " + day + " 过期: 浏览器将拒绝它, 请续期"
                  : "Certificate " + std::string(file) + " expired on " + day + ": browsers refuse it; renew it";
    }
    return zh ? "证书 " + std::string(file) + " 将于 " + day + " 过期: 请及时续期"
              : "Certificate " + std::string(file) + " expires on " + day + ": renew it before then";
}

}  // namespace pelmora
