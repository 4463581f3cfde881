// The media types the client's files must be served with, by extension: read
// by the unit test of the lookup and by the black-box test that fetches every
// file of the tree, so that both hold pelmora to the same table.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace pelmora::test {

struct ExpectedMediaType {
    std::string_view extension;  // lower case, without the dot
    std::string_view type;
};

inline constexpr ExpectedMediaType EXPECTED_MEDIA_TYPES[] = {
    {"html", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "application/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"ico", "image/x-icon"},
    {"ttf", "font/ttf"},
    {"woff", "application/font-woff"},
    {"mp3", "audio/mpeg"},
    {"oga", "audio/ogg"},
    {"md", "text/markdown"},
    {"txt", "text/plain"},
    {"pdf", "application/pdf"},
    {"yml", "text/x-yaml"},
    {"yaml", "text/x-yaml"},
    {"sh", "application/x-sh"},
    {"pl", "application/x-perl"},
    {"pot", "application/vnd.ms-powerpoint"},
};

// For a name without a row, or without an extension.
inline constexpr std::string_view FALLBACK_MEDIA_TYPE = "application/octet-stream";

// The type a file of this name must have: its extension after the last dot
// of the name (not of a folder), in any case; a leading dot starts no
// extension.
inline std::string_view expected_media_type(std::string_view path)
{
    std::string_view name = path.substr(path.find_last_of('/') + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return FALLBACK_MEDIA_TYPE;
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& row : EXPECTED_MEDIA_TYPES) {
        if (row.extension == extension) return row.type;
    }
    return FALLBACK_MEDIA_TYPE;
}

}  // namespace pelmora::test
