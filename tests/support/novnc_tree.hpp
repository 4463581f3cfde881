// The noVNC tree that the build compiled into pelmora (PELMORA_NOVNC_TREE,
// set by the build for every test target), as the tests read it to compare
// what is served with what is there, and the two settings files served in
// place of the tree's own.
#pragma once

#include <filesystem>
#include <string>

#include "file_contents.hpp"

namespace pelmora::test {

inline const std::filesystem::path NOVNC_TREE = PELMORA_NOVNC_TREE;

// A file of the tree, byte for byte; empty when it is not there.
inline std::string novnc_tree_file(const std::filesystem::path& relative)
{
    return read_file(NOVNC_TREE / relative);
}

// The client page, which pelmora serves as /index.html.
inline std::string vnc_html()
{
    return novnc_tree_file("vnc.html");
}

// The settings the page takes from nowhere else: an empty host, so that it
// opens `websockify` beside its own address, as it came (ws: or wss:),
// whatever host, port, path or encrypt its address names.
inline const std::string MANDATORY_JSON = "{\"host\": \"\", \"port\": \"\", \"path\": \"websockify\"}\n";
inline const std::string DEFAULTS_JSON = "{}\n";

}  // namespace pelmora::test
