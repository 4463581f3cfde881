#pragma once

#include <string_view>

namespace pelmora {

// The media type for a bundle path, from its extension (ASCII case ignored);
// "application/octet-stream" without an extension or a known one.
std::string_view media_type_for_path(std::string_view path);

}  // namespace pelmora
