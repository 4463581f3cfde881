// A folder of a test's own under the system's temporary directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelmora::test {

// A fresh folder under the system's temporary directory, removed afterwards.
struct TempDir {
    std::filesystem::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    void write(const std::string& name, std::string_view bytes) const;
    std::string read(const std::string& name) const;
};

}  // namespace pelmora::test
