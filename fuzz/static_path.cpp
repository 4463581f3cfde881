// Any bytes as a request target: the bundle key, the media type and the file
// answer that follow from it keep their shape, whatever the target holds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/request_target.hpp"
#include "text/ascii.hpp"
#include "web/media_types.hpp"
#include "web/static_files.hpp"
#include "web/web_client_bundle.hpp"

namespace {

// Writes the failed invariant and the offending input to stderr, then aborts, so the fuzzer
// records the input as a crash and the log shows which rule broke.
[[noreturn]] void broken(const char* what, std::string_view subject)
{
    std::fprintf(stderr, "invariant broken: %s\n  for: ", what);
    // Bytes 0x20 to 0x7E print as themselves and any other byte as a hex escape, so a newline in
    // the target shows as \x0a and the report stays on readable lines.
    for (unsigned char c : subject) std::fprintf(stderr, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

// ASCII upper case: the program itself only ever lowers (ascii_lowered).
std::string ascii_uppered(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// A media type as it goes on the wire: type/subtype in lower-case visible
// ASCII, no parameters.
bool well_formed_media_type(std::string_view type)
{
    if (type.empty() || type.find('/') == std::string_view::npos) return false;
    for (char c : type) {
        // When char is signed, bytes from 0x80 are negative and fail the first test; when
        // unsigned, they fail the second. Either way, only visible ASCII without capitals or ';'
        // passes.
        if (c <= 0x20 || c >= 0x7F || (c >= 'A' && c <= 'Z') || c == ';') return false;
    }
    return true;
}

// The extension as the last segment's text after its last "."; none when
// there is no "." or only a leading one.
std::optional<std::string_view> extension_of(std::string_view path)
{
    // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is the segment. For
    // "a/b.tar.gz" this gives "gz"; ".bashrc" has its dot at 0 and so has no extension.
    std::string_view segment = path.substr(path.rfind('/') + 1);
    std::size_t dot = segment.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return segment.substr(dot + 1);
}

void check_media_type(std::string_view path)
{
    std::string_view type = pelmora::media_type_for_path(path);
    if (!well_formed_media_type(type)) broken("media type is not a bare lower-case type/subtype", path);
    // The type must stay the same whether the path is upper-cased or lower-cased.
    if (pelmora::media_type_for_path(ascii_uppered(path)) != type ||
        pelmora::media_type_for_path(pelmora::ascii_lowered(path)) != type) {
        broken("media type depends on letter case", path);
    }
    // Only the extension counts.
    auto extension = extension_of(path);
    // Rebuilding the path as "f." plus the extension keeps everything but the extension away from
    // the lookup. A path with no extension must give the generic binary type.
    std::string_view expected = extension ? pelmora::media_type_for_path("f." + std::string(*extension))
                                          : std::string_view("application/octet-stream");
    if (type != expected) broken("media type depends on more than the extension", path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view target(reinterpret_cast<const char*>(data), size);

    std::string_view path = pelmora::request_path(target);
    if (path.find('?') != std::string_view::npos) broken("path keeps the query", target);
    bool inside = path.data() >= target.data() && path.data() + path.size() <= target.data() + target.size();
    // The path must point into the target's own bytes, or be the literal "/".
    if (!inside && path != "/") broken("path is neither part of the target nor \"/\"", target);

    std::string_view key = pelmora::bundle_key_for_target(target);
    if (key.empty()) broken("empty bundle key", target);
    if (key.starts_with('/')) broken("bundle key starts with \"/\"", target);
    // An empty or all-slash path gives npos, and min clamps it to the size. So "//a/b" strips to
    // "a/b" and "///" strips to "", which must map to "index.html".
    std::string_view stripped = path.substr(std::min(path.find_first_not_of('/'), path.size()));
    if (stripped.empty() ? key != "index.html" : key != stripped) broken("bundle key is not the stripped path", target);

    check_media_type(target);
    check_media_type(key);

    pelmora::Response response = pelmora::serve_static_file(target);
    const pelmora::BundleEntry* entry = pelmora::find_bundle_entry(key);
    if (entry == nullptr) {
        if (response.status != 404 || response.body != "404" || !response.content_type.empty()) {
            broken("a key without an entry is not the plain 404", target);
        }
    } else {
        if (response.status != 200) broken("a key with an entry is not 200", target);
        // Comparing pointers, not just contents, requires the body to be a view of the entry's
        // bytes rather than a copy.
        if (response.body.data() != entry->contents.data() || response.body.size() != entry->contents.size()) {
            broken("the body is not the entry's own bytes", target);
        }
        if (response.content_type != pelmora::media_type_for_path(entry->path)) {
            broken("content type is not the entry's media type", target);
        }
    }
    // This holds for both the 200 and the 404 answer.
    if (!response.allow.empty()) broken("a file answer carries Allow", target);
    return 0;
}
