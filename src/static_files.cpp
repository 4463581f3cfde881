/*
 * Turns a request target into a file of the web client bundle. request_path cuts off the query and
 * any scheme and authority. bundle_key_for_target then strips the leading slashes, falling back to
 * index.html. serve_static_file looks that key up and takes the media type from the entry's own
 * stored path.
 */
#include "static_files.hpp"

#include <algorithm>

#include "media_types.hpp"
#include "web_client_bundle.hpp"

namespace pelmora {

std::string_view request_path(std::string_view target)
{
    target = target.substr(0, target.find('?'));
    if (!target.starts_with('/')) {
        // absolute-form: scheme://authority/path
        if (std::size_t scheme = target.find("://"); scheme != std::string_view::npos) {
            std::size_t slash = target.find('/', scheme + 3);
            return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
    }
    return target;
}

std::string_view bundle_key_for_target(std::string_view target)
{
    std::string_view path = request_path(target);
    // find_first_not_of gives npos on an all-slash path; min with size then drops everything, so
    // "///" becomes empty and then "index.html".
    path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
    return path.empty() ? std::string_view("index.html") : path;
}

Response serve_static_file(std::string_view target)
{
    const BundleEntry* entry = find_bundle_entry(bundle_key_for_target(target));
    if (entry == nullptr) return Response{.status = 404, .body = "404"};
    return Response{.status = 200, .content_type = media_type_for_path(entry->path), .body = entry->contents};
}

}  // namespace pelmora
