// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF. config.toml and the handshake's Connection header are held
// to the same rule.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelmora {

// Offset of the first byte that does not start a well-formed sequence, or npos.
std::size_t first_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text)
{
    return first_invalid_utf8(text) == std::string_view::npos;
}

}  // namespace pelmora
