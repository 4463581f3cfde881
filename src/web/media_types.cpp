// The table of extensions and their media types (media_types.hpp).
#include "web/media_types.hpp"

#include <algorithm>
#include <array>

#include "text/ascii.hpp"

namespace pelmora {

namespace {

// One table row. Both views point at static text, so rows cost no allocation; extensions are kept
// in lower case because the lookup lowers the request's extension rather than comparing
// case-insensitively.
struct MediaType {
    std::string_view extension;  // lower case
    std::string_view type;
};

// Sorted by extension; looked up with the request's extension in lower case.
// The rows for the web client's own files are fixed (browsers and tests rely
// on them); the rest are the common web and document types.
constexpr MediaType MEDIA_TYPES[] = {
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"apng", "image/apng"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cpp", "text/x-c"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"deb", "application/vnd.debian.binary-package"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"htm", HTML_MEDIA_TYPE},
    {"html", HTML_MEDIA_TYPE},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jar", "application/java-archive"},
    {"java", "text/x-java-source"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"m4a", "audio/mp4"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "application/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"pl", "application/x-perl"},
    {"png", "image/png"},
    {"pot", "application/vnd.ms-powerpoint"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tex", "application/x-tex"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"yaml", "text/x-yaml"},
    {"yml", "text/x-yaml"},
    {"zip", "application/zip"},
};

// media_type_for_path relies on this order for its binary search. A row added out of place fails
// the build instead of quietly making its own and neighbouring extensions unfindable.
static_assert(std::is_sorted(std::begin(MEDIA_TYPES), std::end(MEDIA_TYPES),
                             [](const MediaType& a, const MediaType& b) { return a.extension < b.extension; }));

// The answer for a path with no extension, an empty or over-long one, or one the table lacks.
constexpr std::string_view OCTET_STREAM = "application/octet-stream";

// Checked at compile time, so every value media_type_for_path can return stays within
// MAX_MEDIA_TYPE.
static_assert(std::all_of(std::begin(MEDIA_TYPES), std::end(MEDIA_TYPES),
                          [](const MediaType& row) { return row.type.size() <= MAX_MEDIA_TYPE; }) &&
              OCTET_STREAM.size() <= MAX_MEDIA_TYPE);
// Size of the stack buffer the extension is lowered into. The longest row, "webmanifest", has 11
// characters. Anything longer cannot match a row and is sent straight to the fallback, so it never
// overruns the buffer.
constexpr std::size_t LONGEST_EXTENSION = 16;

}  // namespace

std::string_view media_type_for_path(std::string_view path)
{
    // With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is the segment.
    // "a/b.tar.gz" gives "b.tar.gz", and only the last extension, "gz", is looked up.
    std::string_view segment = path.substr(path.rfind('/') + 1);
    std::size_t dot = segment.rfind('.');
    // A dot at offset 0 marks a name such as ".profile", which is taken as having no extension at
    // all.
    if (dot == std::string_view::npos || dot == 0) return OCTET_STREAM;
    std::string_view extension = segment.substr(dot + 1);
    // "file." leaves an empty extension and gets the fallback.
    if (extension.empty() || extension.size() > LONGEST_EXTENSION) return OCTET_STREAM;

    // The buffer is zero-filled and stays on the stack. The key views only the first
    // extension.size() bytes of it.
    std::array<char, LONGEST_EXTENSION> lower{};
    std::transform(extension.begin(), extension.end(), lower.begin(), ascii_lower);
    std::string_view key(lower.data(), extension.size());
    // The comparison takes a row and a plain key, so no MediaType is built for the search. For
    // "PNG", the key "png" lands on the png row.
    auto it = std::lower_bound(std::begin(MEDIA_TYPES), std::end(MEDIA_TYPES), key,
                               [](const MediaType& row, std::string_view k) { return row.extension < k; });
    // lower_bound only gives the first row not below the key, so equality must be checked. "pngx"
    // lands on "pot", which does not match, and the fallback is returned.
    return (it != std::end(MEDIA_TYPES) && it->extension == key) ? it->type : OCTET_STREAM;
}

}  // namespace pelmora
