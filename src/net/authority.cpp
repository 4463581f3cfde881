// One reading of host[:port] (authority.hpp).
#include "net/authority.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/ip/address_v6.hpp>

#include "text/ascii.hpp"

namespace pelmora {

namespace {

// The '\0' check is needed because strchr finds the terminator of its string, so a NUL byte would
// otherwise pass as a name character.
bool is_name_char(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c)) return true;
    return c != '\0' && std::strchr("-._~!$&'()*+,;=", c) != nullptr;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view digits)
{
    // The cast relies on parse_decimal returning nothing above its bound of 65535.
    auto value = parse_decimal(digits, 65535);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

bool is_ipv4_address(std::string_view text)
{
    for (int part = 0; part < 4; ++part) {
        // The first three octets must end at a dot: for "1.2.3", the third search finds none and
        // the text is rejected.
        std::size_t end = part < 3 ? text.find('.') : text.size();
        if (end == std::string_view::npos) return false;
        std::string_view octet = text.substr(0, end);
        if (octet.size() > 3 || (octet.size() > 1 && octet.front() == '0') || !parse_decimal(octet, 255)) {
            return false;
        }
        text.remove_prefix(part < 3 ? end + 1 : end);
    }
    return true;
}

bool is_ipv6_address(std::string_view text)
{
    // The longest address (45 characters) with any zone a system names
    // fits; no heap for a value that is always short.
    std::array<char, 64> copy{};
    if (text.empty() || text.size() >= copy.size()) return false;
    std::copy(text.begin(), text.end(), copy.begin());
    boost::system::error_code error;
    (void)boost::asio::ip::make_address_v6(copy.data(), error);
    return !error;
}

std::optional<Authority> parse_authority(std::string_view text)
{
    Authority authority;
    std::string_view rest;
    if (text.starts_with('[')) {
        std::size_t close = text.find(']');
        // close - 1 is the length between the brackets; "[]" gives an empty string, which
        // is_ipv6_address rejects.
        if (close == std::string_view::npos || !is_ipv6_address(text.substr(1, close - 1))) return std::nullopt;
        authority.host = text.substr(0, close + 1);
        authority.kind = HostKind::ipv6;
        rest = text.substr(close + 1);
    } else {
        std::size_t colon = text.find(':');
        // With no colon, substr takes the whole text; a second colon stays in the port, which then
        // fails to parse.
        authority.host = text.substr(0, colon);
        if (authority.host.empty() || !std::all_of(authority.host.begin(), authority.host.end(), is_name_char)) {
            return std::nullopt;
        }
        if (is_ipv4_address(authority.host)) authority.kind = HostKind::ipv4;
        rest = text.substr(authority.host.size());
    }
    if (rest.empty()) return authority;
    if (rest.front() != ':') return std::nullopt;
    std::string_view port = rest.substr(1);
    // Five digits at most: "000080" is refused although its value fits.
    if (port.size() > 5) return std::nullopt;
    authority.port = parse_port(port);
    if (!authority.port) return std::nullopt;
    return authority;
}

}  // namespace pelmora
