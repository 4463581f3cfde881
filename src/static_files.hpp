// Every request that is not for /websockify: a file of the web client, or 404.
#pragma once

#include <string_view>

#include "http_response.hpp"

namespace pelmora {

// The path part of a request target: the query cut off; an absolute-form
// target ("http://host/x") gives its path, "/" when it has none.
std::string_view request_path(std::string_view target);

// Bundle key for a request target: path without query, all leading "/"
// removed, "index.html" when nothing is left; otherwise unaltered. A view
// into `target` (or of static text): the key costs no copy.
std::string_view bundle_key_for_target(std::string_view target);

Response serve_static_file(std::string_view target);

}  // namespace pelmora
