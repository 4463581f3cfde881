// The ASCII rules that header values, host names, file extensions and
// numbers share: letter case, decimal numbers, the blanks around a value.
// HTTP's case rules are ASCII's alone, whatever the locale says.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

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

constexpr bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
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

// `text` without the blanks (spaces and tabs) around it, as HTTP's optional
// whitespace around a list entry or a value.
constexpr std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace pelmora
