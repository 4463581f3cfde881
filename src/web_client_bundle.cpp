/*
 * Finds an exact path in a sorted bundle table by binary search, on a copy of the key with every
 * backslash turned into a slash; the one-argument form searches WEB_CLIENT_BUNDLE.
 */
#include "web_client_bundle.hpp"

#include <algorithm>
#include <string>

namespace pelmora {

const BundleEntry* find_bundle_entry(WebClientBundle bundle, std::string_view key)
{
    std::string normalised(key);
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    // string_view compares as unsigned bytes, a prefix first: the table's order.
    auto it = std::lower_bound(bundle.begin(), bundle.end(), std::string_view(normalised),
                               [](const BundleEntry& entry, std::string_view k) { return entry.path < k; });
    // lower_bound gives the first path not below the key, so only an equal path matches.
    if (it == bundle.end() || it->path != normalised) return nullptr;
    return &*it;
}

const BundleEntry* find_bundle_entry(std::string_view key)
{
    return find_bundle_entry(WEB_CLIENT_BUNDLE, key);
}

}  // namespace pelmora
