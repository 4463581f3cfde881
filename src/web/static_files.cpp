// The static file handler (static_files.hpp).
#include "web/static_files.hpp"

#include <algorithm>

#include "http/request_target.hpp"
#include "web/media_types.hpp"
#include "web/web_client_bundle.hpp"

namespace pelmora {

static_assert(MAX_MEDIA_TYPE <= MAX_CONTENT_TYPE, "a media type does not fit the response head");

std::string_view bundle_key_for_target(std::string_view target)
{
    std::string_view path = request_path(target);
    path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
    return path.empty() ? std::string_view("index.html") : path;
}

Response serve_static_file(std::string_view target)
{
    const BundleEntry* entry = find_bundle_entry(bundle_key_for_target(target));
    if (entry == nullptr) return Response{.status = 404, .body = "404"};
    std::string_view type = media_type_for_path(entry->path);
    // A page of the client framed by another site could be laid invisibly
    // over the live desktop and take the user's clicks and keys.
    return Response{.status = 200,
                    .content_type = type,
                    .body = entry->contents,
                    .same_origin_frames_only = type == HTML_MEDIA_TYPE};
}

}  // namespace pelmora
