// The web client compiled in: the bundle lookup, the bundle against the noVNC
// tree, bundle keys of request targets, media types and the static answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "expected_media_types.hpp"
#include "file_contents.hpp"
#include "novnc_tree.hpp"
#include "web/media_types.hpp"
#include "web/static_files.hpp"
#include "web/web_client_bundle.hpp"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

// A small table with the orderings that matter: a prefix before its
// extensions, "/" (0x2F) between "." (0x2E) and letters, a byte above 0x7F.
constexpr BundleEntry FIXTURE[] = {
    {"a", "1"}, {"a.b", "2"}, {"a/b", "3"}, {"ab", "4"}, {"b\xC3\xA9", "5"},
};

// Each key is looked up in FIXTURE, wrapped in WebClientBundle, rather than in the compiled
// bundle. A hit needs the exact bytes, so "A", "a/", "/a" and "abc" all miss. The one exception is
// "a\\b", which finds "a/b", so the lookup reads a backslash as a slash.
TEST(BundleLookup, ExactMatchOnSortedTable)
{
    struct {
        std::string_view key;
        // nullptr here means the lookup must return no entry.
        const char* found;  // contents, or nullptr
    } cases[] = {
        {"a", "1"},         {"a.b", "2"},   {"a/b", "3"},     {"a\\b", "3"},     {"ab", "4"},
        {"b\xC3\xA9", "5"}, {"", nullptr},  {"A", nullptr},   {"a/", nullptr},   {"/a", nullptr},
        {"a/b/", nullptr},  {"b", nullptr}, {"abc", nullptr}, {"\xFF", nullptr},
    };
    for (const auto& c : cases) {
        const BundleEntry* entry = find_bundle_entry(WebClientBundle(FIXTURE), c.key);
        if (c.found == nullptr) {
            EXPECT_EQ(entry, nullptr) << c.key;
        } else {
            // ASSERT ends this test before a null entry would be dereferenced on the next line.
            ASSERT_NE(entry, nullptr) << c.key;
            EXPECT_EQ(entry->contents, c.found);
        }
    }
}

// The compiled bundle must be ordered by path, with no path given twice.
TEST(CompiledBundle, IsTheNoVncTreeWithTheClientPageAsIndex)
{
    const fs::path& tree = test::NOVNC_TREE;
    EXPECT_TRUE(std::is_sorted(WEB_CLIENT_BUNDLE.begin(), WEB_CLIENT_BUNDLE.end(),
                               [](const BundleEntry& a, const BundleEntry& b) { return a.path < b.path; }));
    EXPECT_TRUE(std::adjacent_find(WEB_CLIENT_BUNDLE.begin(), WEB_CLIENT_BUNDLE.end(),
                                   [](const BundleEntry& a, const BundleEntry& b) { return a.path == b.path; }) ==
                WEB_CLIENT_BUNDLE.end());

    // This counts every regular file in the tree, including vnc.html and any settings files found
    // there, so the total can be compared with the bundle's size below.
    std::size_t regular_files = 0;
    for (const auto& item : fs::recursive_directory_iterator(tree)) {
        // Symbolic links are not bundled, such as vnc_auto.html.
        if (item.is_symlink() || !item.is_regular_file()) continue;
        ++regular_files;
        std::string key = fs::relative(item.path(), tree).generic_string();
        // The tree's vnc.html is bundled under the key index.html.
        if (key == "vnc.html") key = "index.html";
        // Settings files are checked against the test's own texts further down, not against the
        // tree's copies.
        if (key == "defaults.json" || key == "mandatory.json") continue;
        const BundleEntry* entry = find_bundle_entry(key);
        ASSERT_NE(entry, nullptr) << key;
        EXPECT_TRUE(entry->contents == test::read_file(item.path())) << key;
    }
    bool tree_has_settings = fs::exists(tree / "defaults.json");
    // If the tree holds defaults.json, the settings files are already counted and the sizes must
    // match. If it does not, the bundle adds both settings files: a tree of 100 regular files then
    // needs 102 entries.
    EXPECT_EQ(WEB_CLIENT_BUNDLE.size(), regular_files + (tree_has_settings ? 0 : 2));

    // Both settings files must hold the test's texts, whether or not the tree had them.
    for (auto [settings, contents] :
         {std::pair{"defaults.json", test::DEFAULTS_JSON}, std::pair{"mandatory.json", test::MANDATORY_JSON}}) {
        const BundleEntry* entry = find_bundle_entry(settings);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->contents, contents) << settings;
    }
    // vnc.html exists only as index.html. A folder, a leading slash or upper case finds nothing,
    // but a backslash still maps to a slash, as it does in FIXTURE.
    EXPECT_EQ(find_bundle_entry("vnc.html"), nullptr);
    EXPECT_EQ(find_bundle_entry("vnc_auto.html"), nullptr);  // a symbolic link in Debian's tree
    EXPECT_EQ(find_bundle_entry("app"), nullptr);
    EXPECT_EQ(find_bundle_entry("app/"), nullptr);
    EXPECT_EQ(find_bundle_entry("/index.html"), nullptr);
    EXPECT_EQ(find_bundle_entry("INDEX.HTML"), nullptr);
    EXPECT_NE(find_bundle_entry("app\\ui.js"), nullptr);
}

TEST(RequestTarget, BundleKeys)
{
    struct {
        std::string_view target;
        const char* key;
    } cases[] = {
        {"/", "index.html"},
        {"//", "index.html"},
        {"", "index.html"},
        {"/?autoconnect=true", "index.html"},
        {"/index.html?autoconnect=true&password=p%26s", "index.html"},
        {"///app/ui.js", "app/ui.js"},
        {"/app/", "app/"},
        {"/app//ui.js", "app//ui.js"},
        {"/app/./ui.js", "app/./ui.js"},
        {"/app/../index.html", "app/../index.html"},
        {"/app%2Fui.js", "app%2Fui.js"},
        {"/APP/UI.JS", "APP/UI.JS"},
        {"/app\\ui.js", "app\\ui.js"},
        {"http://localhost:6080/app/ui.js?x", "app/ui.js"},
        {"http://localhost:6080", "index.html"},
        {"http://localhost:6080?x=1", "index.html"},
    };
    for (const auto& c : cases) EXPECT_EQ(bundle_key_for_target(c.target), c.key) << c.target;
}

// The media type comes from the text after the last dot of the name, compared without regard to
// case. A name with no row, or with no extension, gets application/octet-stream.
TEST(MediaTypes, ByExtensionIgnoringCase)
{
    // Each name as it is and in upper case.
    auto expect_type = [](std::string_view path, std::string_view type) {
        std::string upper(path);
        // Each char goes through unsigned char because std::toupper is undefined for negative
        // values other than EOF.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(media_type_for_path(path), type) << path;
        EXPECT_EQ(media_type_for_path(upper), type) << upper;
    };
    // Every file of the tree the black-box test fetches.
    for (const auto& row : test::TREE_MEDIA_TYPES) expect_type(row.path, row.type);
    // Files of noVNC's own release that Debian's package leaves out, and
    // names that no tree holds.
    struct {
        std::string_view path;
        const char* type;
    } cases[] = {
        {"eslint.config.mjs", "application/javascript"},  // the last dot counts
        {"a/b.HtMl", "text/html"},
        {"docs/flash_policy.txt", "text/plain"},
        {"docs/rfb.PDF", "application/pdf"},
        {".github/workflows/test.yml", "text/x-yaml"},
        {"snap/snapcraft.yaml", "text/x-yaml"},
        {"snap/local/svc_wrapper.sh", "application/x-sh"},
        {"po/noVNC.pot", "application/vnd.ms-powerpoint"},
        {"app/images/photo.jpg", "image/jpeg"},
        // No row, or no extension at all.
        {"po/de.po", "application/octet-stream"},
        {"karma.conf.cjs", "application/octet-stream"},
        {"docs/LICENSE.MPL-2.0", "application/octet-stream"},
        {"docs/novnc_proxy.1", "application/octet-stream"},
        {"docs/LICENSE.BSD-2-Clause", "application/octet-stream"},
        {".gitignore", "application/octet-stream"},
        {"app/locale/README", "application/octet-stream"},
        {"dir.js/Makefile", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"x.averyveryverylongextension", "application/octet-stream"},
    };
    // "dir.js/Makefile" shows that a dot in a folder name does not count. "trailing." has an empty
    // extension, so it falls to octet-stream.
    for (const auto& c : cases) expect_type(c.path, c.type);
}

TEST(StaticFiles, FoundAndNotFound)
{
    // The target "/" maps to index.html and is served as text/html.
    Response page = serve_static_file("/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.content_type, "text/html");
    // Comparing data pointers proves the body views the bundle's own bytes.
    EXPECT_EQ(page.body.data(), find_bundle_entry("index.html")->contents.data());  // no copy

    // vnc.html is not a bundle key, so this request gets a 404 with no content type and the body
    // "404".
    Response missing = serve_static_file("/vnc.html");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_TRUE(missing.content_type.empty());
    EXPECT_EQ(missing.body, "404");
}

}  // namespace
}  // namespace pelmora
