// The media types of the files served, by extension, and the one type
// whose answers other sites may not frame.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelmora {

// The one type whose responses carry the headers that forbid framing by
// another site (Response::same_origin_frames_only).
inline constexpr std::string_view HTML_MEDIA_TYPE = "text/html";

// No type given here is longer (media_types.cpp checks its table against
// it); a type goes into a response head as it is.
inline constexpr std::size_t MAX_MEDIA_TYPE = 80;

// The media type for a bundle path, from its extension (ASCII case ignored);
// "application/octet-stream" without an extension or a known one.
std::string_view media_type_for_path(std::string_view path);

}  // namespace pelmora
