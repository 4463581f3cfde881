// Every request that is not for /websockify: a file of the web client, or 404.
#pragma once

#include <string_view>

#include "http/response.hpp"

namespace pelmora {

// Bundle key for a request target: path without query, all leading "/"
// removed, "index.html" when nothing is left; otherwise unaltered. A view
// into `target` (or of static text): the key costs no copy.
std::string_view bundle_key_for_target(std::string_view target);

// A file of the bundle with its media type, or 404. HTML pages may be
// framed only by pages of their own origin (Response::same_origin_frames_only).
Response serve_static_file(std::string_view target);

}  // namespace pelmora
