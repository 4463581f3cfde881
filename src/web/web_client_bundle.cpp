// The lookup in the web client bundle (web_client_bundle.hpp).
#include "web/web_client_bundle.hpp"

#include <algorithm>
#include <string>

namespace pelmora {

const BundleEntry* find_bundle_entry(WebClientBundle bundle, std::string_view key)
{
    // Only a key with a backslash needs a normalised copy; the usual one is
    // searched as it stands.
    std::string normalised;
    if (key.find('\\') != std::string_view::npos) {
        normalised.assign(key);
        std::replace(normalised.begin(), normalised.end(), '\\', '/');
        key = normalised;
    }
    // string_view compares as unsigned bytes, a prefix first: the table's order.
    auto it = std::lower_bound(bundle.begin(), bundle.end(), key,
                               [](const BundleEntry& entry, std::string_view k) { return entry.path < k; });
    if (it == bundle.end() || it->path != key) return nullptr;
    return &*it;
}

const BundleEntry* find_bundle_entry(std::string_view key)
{
    return find_bundle_entry(WEB_CLIENT_BUNDLE, key);
}

}  // namespace pelmora
