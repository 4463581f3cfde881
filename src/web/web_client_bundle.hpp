// The noVNC web client, compiled into the program as one sorted table.
#pragma once

#include <span>
#include <string_view>

namespace pelmora {

struct BundleEntry {
    std::string_view path;      // relative, "/"-separated, no leading "/"
    std::string_view contents;  // static bytes, never copied
};

using WebClientBundle = std::span<const BundleEntry>;

// Sorted by path as unsigned bytes (a prefix sorts first). Defined in the
// source file that the build generates from the noVNC tree.
extern const WebClientBundle WEB_CLIENT_BUNDLE;

// Exact match after turning every "\" into "/"; nothing else is normalised.
const BundleEntry* find_bundle_entry(std::string_view key);
const BundleEntry* find_bundle_entry(WebClientBundle bundle, std::string_view key);

}  // namespace pelmora
