// The small text rules that header values, host names and file extensions
// share: ASCII case, a header's first value, and decimal numbers such as
// ports. HTTP's case rules are ASCII's alone, whatever the locale says.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

namespace pelmora {

constexpr char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The value of the first header line called `name` (ASCII case ignored), as
// received; nullopt when there is none. A repeated header is not joined.
inline std::optional<std::string_view> first_value(const boost::beast::http::fields& headers, std::string_view name)
{
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

inline std::optional<std::string_view> first_value(const boost::beast::http::fields& headers,
                                                   boost::beast::http::field name)
{
    auto text = boost::beast::http::to_string(name);
    return first_value(headers, std::string_view(text.data(), text.size()));
}

// `digits` as a decimal number no larger than `max`: ASCII digits only,
// at least one, leading zeros allowed; no sign, no blanks.
inline std::optional<unsigned> parse_decimal(std::string_view digits, unsigned max)
{
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value > max) return std::nullopt;
    return value;
}

// A TCP port written in decimal, 0 to 65535.
inline std::optional<std::uint16_t> parse_port(std::string_view digits)
{
    auto value = parse_decimal(digits, 65535);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

}  // namespace pelmora
